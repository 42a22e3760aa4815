#pragma once

#include "support/ScriptedPeer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::test {

// An RTSP camera played on a scripted peer's connection: answers OPTIONS, DESCRIBE, SETUP and
// PLAY for one H.264/H.265 track, then sends media and answers what else comes (keep-alives),
// for the situations a real server will not produce on demand.
struct CameraScript {
    std::string publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER";
    std::string session = "4711;timeout=60"; // "" leaves the Session header out
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    std::string encoding = "H264";
    // Bytes sent right before the PLAY answer (Reolink cameras send RTCP there).
    std::string beforePlayAnswer;
    // Chunks sent one after another once PLAY is answered, `pace` apart.
    std::vector<std::string> media;
    std::chrono::milliseconds pace{0};
    // How long the connection stays open after the media, answering requests; with `pump`,
    // an RTCP packet on channel 1 goes out every 100 ms meanwhile, else the camera is silent.
    std::chrono::milliseconds keepOpen{0};
    bool pump = false;
    // Answers a request (its head) with a whole response; absent leaves it to the defaults.
    std::function<std::optional<std::string>(const std::string& request)> answer;
};

// Every request head the camera received, with its arrival time. Shared with the script.
class CameraLog {
public:
    struct Entry {
        std::string head;
        std::chrono::steady_clock::time_point time;
        std::string method() const { return head.substr(0, head.find(' ')); }
        std::string url() const;
    };
    // An interleaved frame the client sent (receiver reports, say).
    struct Frame {
        std::uint8_t channel;
        std::string packet;
        std::chrono::steady_clock::time_point time;
    };
    void add(const std::string& head);
    void addFrame(std::uint8_t channel, std::string packet);
    std::vector<Frame> frames() const;
    void markPlaying();
    std::vector<Entry> entries() const;
    std::optional<std::chrono::steady_clock::time_point> playingSince() const;

private:
    mutable std::mutex m_lock; // guards the fields below
    std::vector<Entry> m_entries;
    std::vector<Frame> m_frames;
    std::optional<std::chrono::steady_clock::time_point> m_playing;
};

ScriptedPeer::Script cameraScript(CameraScript script, std::shared_ptr<CameraLog> log);

// "RTSP/1.0 <status> <reason>" with the request's CSeq, `headers` (each ending in CRLF) and
// an optional body.
std::string rtspAnswer(const std::string& request, const std::string& status,
                       const std::string& headers = "", const std::string& body = "");
// One interleaved frame: "$", channel, 16-bit length, packet.
std::string interleaved(std::uint8_t channel, std::span<const std::uint8_t> packet);
// A small RTCP receiver report as an interleaved frame on `channel`.
std::string rtcpFrame(std::uint8_t channel = 1);

} // namespace kestrin::test
