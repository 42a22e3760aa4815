#pragma once

#include "model/Device.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::discovery {

// LAN discovery over WS-Discovery (ONVIF), Dahua DHIP and Hikvision SADP.
class Discovery
{
public:
    // One device found on the network; a plain value.
    struct Found {
        std::string host; // dotted IPv4 address, the key for merging
        int httpPort = 80;
        std::string name;   // empty when the device gave none or only a generic one
        std::string model;  // model or hardware text
        std::string serial; // empty when not reported
        model::Brand brand = model::Brand::onvif;
        bool isRecorder = false;
        int channels = 0;    // 0 when not reported
        std::string kind;    // "Recorder", "Camera", "Door station" or "Thermal camera"
        bool native = false; // from the vendor's own protocol (DHIP or SADP)

        bool operator==(const Found&) const = default;
    };

    // Probes every usable IPv4 interface with all three protocols, listens for `timeout` after
    // sending and returns the merged devices, recorders first, then by numeric address.
    // Blocks the calling (background) thread; never fails: problems give fewer results. A
    // machine without a usable interface gets an empty list at once.
    static std::vector<Found> scan(std::chrono::duration<double> timeout);

    // The records one received datagram describes; `source` is the sender's dotted IPv4
    // address. Datagrams are untrusted: anything foreign or broken yields no record.
    static std::vector<Found> parse(std::span<const std::uint8_t> datagram,
                                    std::string_view source);
    static std::vector<Found> parse(std::string_view datagram, std::string_view source);

    // Four dot-separated decimal numbers 0…255; empty pieces (doubled dots) are ignored.
    static bool isIPv4(std::string_view text);
    // Numeric sort key of a dotted address; unreadable pieces count as 0.
    static std::uint32_t ipKey(std::string_view text);
    // Dotted text of a host-order address.
    static std::string ipString(std::uint32_t value);

    // The answers of one scan, keyed by host. Answers for a known host are merged: the
    // vendor protocol's record wins over WS-Discovery's and the other one only fills gaps.
    class Results
    {
    public:
        // More answers than this are dropped: no home or small-business network has that many
        // devices, and each one costs a row and its texts.
        static constexpr std::size_t kMaximumRecords = 1024;

        void add(Found record);
        // Recorders first, then ascending `ipKey(host)`.
        std::vector<Found> ordered() const;
        bool empty() const { return m_byHost.empty(); }

    private:
        std::map<std::string, Found> m_byHost;
    };
};

// The brand a free text (model, scopes, QR payload) suggests; onvif when nothing matches.
// Never custom.
model::Brand guessBrand(std::string_view text);

} // namespace kestrin::discovery
