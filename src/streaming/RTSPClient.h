#pragma once

#include "base/RTSPError.h"
#include "model/Device.h"
#include "streaming/AuthChallenge.h"
#include "streaming/ListenAudio.h"
#include "streaming/RTPHeader.h"
#include "streaming/RTSPResponse.h"
#include "streaming/SDPMedia.h"
#include "streaming/Sample.h"
#include "streaming/TCPConnection.h"
#include "streaming/TalkFormat.h"
#include "streaming/VideoFormat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::streaming {

class RTSPSessionMachine;
struct SessionPlay;

// What the video set-up hands to the play loop.
struct VideoSetup {
    std::string base; // request address the track controls are relative to; ends with "/"
    model::VideoCodec codec = model::VideoCodec::h264;
    std::map<std::string, std::string> fmtp;
    std::optional<std::string> sessionControl;
    std::uint8_t videoChannel = 0;   // interleaved channel carrying the video RTP
    std::uint8_t controlChannel = 1; // its RTCP channel: the second number of the pair
    int payloadType = 96;            // the track's RTP payload type from the description
    std::string playURL;
    std::chrono::duration<double> keepAliveInterval{30};
    // The description's audio for listening, and the address its SETUP goes to.
    ListenChoice listen;
    std::string listenURL;
    // The audio track set up with the video (someone listened already); 255 when none was.
    std::uint8_t listenChannel = 255;
};

// The parts of a Session header: "<id>[;timeout=<seconds>]".
struct SessionHeader {
    std::optional<std::string> id;
    double timeoutSeconds = 60;
};

// The application's own RTSP client over TCP: one object, one session (live video,
// playback, or talk-back with a door station), one connection.
//
// Threads: the session runs on its own thread (start), which makes every request and reports
// through the event handler. The protocol itself (CSeq, session id, challenge, nonce count, the
// play and talk phases) is an RTSPSessionMachine; the session thread does its I/O.
// `setOnEvent`, `stop`, `isStopped`, `waitUntilEnded` and `connection` may be called from any
// thread.
class RTSPClient : public std::enable_shared_from_this<RTSPClient>
{
public:
    static constexpr double kConnectTimeoutSeconds = 8;

    // Durations the client works with. The defaults are the ones to run with; tests shorten
    // them so that a limit does not take seconds to reach.
    struct Timing {
        // One request and its whole answer (each keep-alive answer too), however steadily a
        // peer trickles the bytes: the per-read time-out alone lets one byte every few seconds
        // hold a session "connecting" for ever.
        std::chrono::milliseconds exchangeLimit{15000};
        // Looking up the camera's host name (see TCPConnection::resolve).
        std::chrono::milliseconds lookupLimit = TCPConnection::kLookupLimit;
        // How long a playing session may go without a packet of its media before it gives up
        // (without any byte, when it reads no media). Cameras pause for more than ten seconds
        // after an I-frame interval change or under load.
        std::chrono::milliseconds readTimeout{20000};
        // The shortest keep-alive interval, however short the session time-out.
        std::chrono::milliseconds shortestKeepAlive{5000};
        // Between RTCP receiver reports; some recorders drop sessions that never send one.
        std::chrono::milliseconds receiverReportInterval{5000};
        // The TEARDOWN that ends a talk-back session, answer included.
        std::chrono::milliseconds teardownLimit{2000};
    };

    // What a session reports. Which payload field is set depends on the kind.
    struct Event {
        // heard: samples of the listened-to track; listenFailed: its audio cannot be played
        // (the video plays on).
        enum class Kind {
            playing,
            frame,
            failed,
            audio,
            connecting,
            talkReady,
            heard,
            listenFailed
        };

        Kind kind = Kind::connecting;
        model::VideoCodec codec = model::VideoCodec::h264; // playing
        std::shared_ptr<const Sample> sample;              // frame: one access unit
        std::optional<RTSPError> error;                    // failed
        std::vector<std::int16_t> samples; // audio: mono, at talkInRate; heard: mono, at `rate`
        std::uint32_t rtpTimestamp = 0;    // heard: of the first sample
        int rate = 0;                      // heard: samples per second
        // playing: the Scale header of the device's PLAY answer as it stands, absent when it
        // sent none (RFC 2326 §12.34).
        std::optional<std::string> scale;
        // playing: what the description offers to listen to.
        ListenOffer listenOffer = ListenOffer::none;
        // listenFailed: the device refused to add the audio to the running session, as devices
        // do that take every track before the first PLAY; a new session, set up while
        // listening, may carry it.
        bool newSession = false;

        static Event playing(model::VideoCodec codec);
        static Event frame(std::shared_ptr<const Sample> sample);
        static Event failed(RTSPError error);
        static Event audio(std::vector<std::int16_t> samples);
        static Event connecting();
        static Event talkReady();
        static Event heard(std::vector<std::int16_t> samples, std::uint32_t rtpTimestamp, int rate);
        static Event listenFailed(RTSPError error);
    };
    using EventHandler = std::function<void(const Event&)>;

    // `url` is an "rtsp://" address, possibly with user information; non-empty `username`
    // and `password` take precedence over it. Never fails: an address that does not parse
    // leaves the host and `url()` empty (it may hold credentials) and makes `openConnection`
    // refuse it.
    RTSPClient(const std::string& url, const std::string& username, const std::string& password);
    RTSPClient(const std::string& url, const std::string& username, const std::string& password,
               Timing timing);
    // Waits for the session thread only when it has already let the client go (the thread
    // holds the client while its session runs), so destroying never blocks for long.
    ~RTSPClient();
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    const std::string& url() const { return m_url; }   // without credentials
    const std::string& host() const { return m_host; } // IPv6 literal without brackets
    int port() const { return m_port; }
    const std::string& user() const { return m_user; }
    int cseq() const;
    std::optional<std::string> session() const;

    // --- the session (RTSPClientPlay.cpp) ---

    // Where the session reports; called on the session thread, never while a lock is held and
    // never for an event that begins after `stop`. Clearing it (an empty function) before the
    // owner goes away silences the client. Any thread.
    void setOnEvent(EventHandler handler);
    // A talk-back session rather than a video session. Set before `start`.
    void setTalkMode(bool talk);
    bool talkMode() const;

    // Asks for the stream's audio (heard events) or for none. The audio track is set up the
    // first time it is asked for, in the session already playing; until then a session costs
    // no audio. Any thread; a video session only.
    void setListening(bool listening);
    bool listening() const;
    // Runs the session on a new thread named "RTSP " + host and returns at once. The client
    // must be owned by a std::shared_ptr; the thread holds it until the session ends. A client
    // starts once; later calls do nothing.
    void start();
    // Asks for playback at `scale` times the normal rate: "Scale" on PLAY (RFC 2326 §12.34).
    // Set before `start`; the device's answer comes with the playing event.
    void setScale(std::optional<double> scale) { m_scale = scale; }
    // True once the session thread has finished its session (at once when never started);
    // false when `timeout` passed first. Any thread but the session's own.
    bool waitUntilEnded(std::chrono::milliseconds timeout);

    // One-shot stream test: plays `url` until the first frame and describes it ("H.264,
    // 1920×1080"). Blocks the caller for at most `timeoutSeconds`; throws the session's
    // RTSPError, or "Connected, but no video arrived within N seconds" (retryable).
    static std::string probe(const std::string& url, const std::string& user,
                             const std::string& pass, double timeoutSeconds);

    // --- session thread ---

    // Connects to host:port and keeps the connection. False when the client was stopped
    // while connecting (the caller then returns without a request or an event). Throws
    // "Missing camera address" (not retryable) for an empty host, a non-retryable error
    // naming the usual causes for an address that does not parse, or the connection's error.
    bool openConnection();
    // Sends a request and returns its response, answering one 401 with the offered
    // credentials. Each request and its answer must be over within the exchange limit. Throws
    // on connection trouble and that limit only; statuses are the caller's to judge.
    RTSPResponse request(const std::string& method, const std::string& url,
                         const RTSPHeaders& headers = {});
    // Writes one request with the next CSeq, Authorization and Session headers.
    void send(const std::string& method, const std::string& url, const RTSPHeaders& headers = {});
    // Reads a header block from the connection (for answers the caller reads itself).
    RTSPHeaders readHeaders();
    // Takes the session id from a SETUP response; returns its time-out in seconds
    // (60 when the response does not say).
    double setupSession(const RTSPResponse& response);
    // DESCRIBE, codec choice and SETUP of the first video track for RTP interleaved in
    // this connection; the session id is kept for every later request.
    VideoSetup setupVideo();

    // --- any thread ---

    bool isStopped() const;
    // Marks the client stopped and shuts the socket down, so that a read blocked on the
    // session thread fails at once. Safe more than once and before a connection exists.
    void stop();
    std::shared_ptr<TCPConnection> connection() const;
    // RTP packets received on the video channel since PLAY (whether or not they made a
    // frame), to tell "nothing arrived" from "nothing usable arrived".
    std::uint64_t videoPacketsReceived() const { return m_videoPackets.load(); }

    // --- pure helpers ---

    // Throws the RTSPError for a non-2xx status.
    static void check(const RTSPResponse& response);
    // The request address for a control attribute: absent, "" or "*" is `fallback`, a whole
    // rtsp:// address stands as it is, anything else is appended to `base` (one leading "/"
    // removed). Plain concatenation on purpose: Dahua bases end in a query
    // ("...&proto=Onvif/") that RFC 3986 resolution would drop.
    static std::string resolve(const std::optional<std::string>& control, std::string_view base,
                               std::string_view fallback);
    static SessionHeader parseSessionHeader(std::string_view value);
    // The channel after the first "interleaved=" of a Transport value; 0 when missing or
    // above 255.
    static std::uint8_t interleavedChannel(std::string_view transport);
    // Throws a non-retryable RTSPError naming the problem when the format's pictures or
    // reference frames exceed what the codec's highest level allows.
    static void checkLevelLimits(const VideoFormat& format);
    // Half the session time-out, kept within `shortest` … 30 seconds.
    static std::chrono::duration<double>
    keepAliveInterval(double timeoutSeconds,
                      std::chrono::duration<double> shortest = std::chrono::seconds(5));
    // The RTCP channel of an interleaved pair: the number after the "-" that follows the first
    // "interleaved=", or the media channel + 1 when there is none.
    static std::uint8_t interleavedControlChannel(std::string_view transport);
    // The listened-to audio track's transport, on the channels after the video's, and the
    // channel a SETUP answer gave it (the asked one when the answer names none).
    static constexpr const char* kListenTransport = "RTP/AVP/TCP;unicast;interleaved=2-3";
    static std::uint8_t listenChannel(const RTSPResponse& setup)
    {
        return interleavedChannel(setup.header("Transport").value_or("interleaved=2"));
    }
    // The base address of a DESCRIBE answer: Content-Base, else Content-Location, else the
    // request address, with a trailing "/". A header without a scheme is passed over.
    static std::string baseAddress(const RTSPResponse& describe, const std::string& url);

    // --- talk-back with a door station (RTSPClientTalk.cpp) ---

    // The ONVIF feature tag that asks a device for its audio back channel.
    static constexpr const char* kBackChannelTag = "www.onvif.org/ver20/backchannel";

    // A DESCRIBE asked with the feature tag as "Require": the device does not know the feature
    // (551 Option not supported, RFC 2326 §11.3.14, or 501 from firmware that knows no Require).
    static bool refusesBackChannel(const RTSPResponse& describe)
    {
        return describe.status == 501 || describe.status == 551;
    }
    // The back channel among a description's media: the first audio section whose direction is
    // "sendonly" and whose payload types include one the talk session sends. Throws the
    // non-retryable RTSPError saying why there is none.
    static const SDPMedia& backChannelSection(const std::vector<SDPMedia>& media);

    // The talk-back fields. 255 marks a channel that is not set up.
    struct TalkState {
        TalkState();                        // draws the RTP counters and a non-zero SSRC at random
        std::uint8_t inAudioChannel = 255;  // interleaved channel of the device's audio
        std::optional<TalkFormat> inFormat; // absent: the device sends no audio we read
        std::uint8_t backChannel = 255;     // interleaved channel of the back channel
        std::uint8_t backPT = 8;            // payload type of the audio we send
        std::optional<TalkFormat> backFormat;
        int talkInRate = 8000;    // Hz of received audio
        int talkOutRate = 8000;   // Hz of the audio `sendAudio` expects
        std::uint16_t rtpSeq = 0; // next sequence number we send
        std::uint32_t rtpTime = 0;
        std::uint32_t ssrc = 1; // fixed for the client's life; also ours in receiver reports
        // Samples handed to `sendAudio` that do not yet fill a 20 ms packet.
        std::vector<std::int16_t> pending;
        // When samples last arrived; absent before the first.
        std::optional<std::chrono::steady_clock::time_point> lastSamples;
        bool markNext = true; // the next packet opens a talk spurt
    };

    // Outgoing talk audio is cut into packets of this duration, whatever chunks arrive.
    static constexpr std::chrono::milliseconds kTalkPacketDuration{20};
    // A pause in the outgoing audio longer than this starts a new talk spurt, whose first
    // packet carries the RTP marker (RFC 3551 §4.1).
    static constexpr std::chrono::milliseconds kTalkSilenceGap{200};

    // Session thread, with the connection open and OPTIONS answered (`publicMethods` is its
    // "Public" header, "" when absent): sets up the back channel and the device's audio,
    // plays them, reports talkReady and audio events, and reads until the client is stopped,
    // then returns. Throws RTSPError when the device offers no usable talk channel, refuses a
    // request or the connection fails (the session turns that into a failed event).
    void runTalk(const std::string& publicMethods);
    // Microphone thread: queues mono samples at talkOutRate for the back channel and sends
    // every whole 20 ms packet they complete; the rest waits for the next call. Never throws;
    // packets are dropped while no back channel is set up, after `stop`, or when the socket
    // refuses (the RTP counters move all the same).
    void sendAudio(std::span<const std::int16_t> samples);
    // A copy of the talk-back fields. Any thread.
    TalkState talkState() const;

private:
    std::shared_ptr<TCPConnection> requireConnection() const;
    RTSPResponse readResponse();
    RTSPResponse exchange(const std::string& method, const std::string& url,
                          const RTSPHeaders& headers);

    // Reports `event` unless the client is stopped or has no handler.
    void emit(const Event& event);
    void runSession();
    void runVideo(const std::string& publicMethods);
    // Session thread, once PLAY was answered: hands `play` to the machine, then moves bytes
    // between it and the connection, tells it the time when it asks and that the client was
    // stopped, and delivers what it says, until the session ends. Returns when it ended
    // without a failure (stopped, a talk-back session's TEARDOWN over), throws the failure.
    void runPlayLoop(const SessionPlay& play);

    std::string m_url;
    std::string m_host;
    int m_port = 554;
    std::string m_user;
    std::string m_pass;
    bool m_unparsable = false; // an address was given but does not parse
    const Timing m_timing;
    std::optional<double> m_scale; // set before the session thread starts, then only read

    // Guards m_stopped, m_conn, m_onEvent, m_talkMode, m_listening, m_talkPlaying, m_thread and
    // m_ended.
    mutable std::mutex m_lock;
    bool m_stopped = false;
    std::shared_ptr<TCPConnection> m_conn;
    // Shared so that the session thread can call it outside the lock without copying the
    // function itself for every frame.
    std::shared_ptr<const EventHandler> m_onEvent;
    bool m_talkMode = false;
    bool m_listening = false;
    // A talk-back session is playing: `stop` then wakes the session instead of shutting the
    // socket, so that it can end the session with TEARDOWN.
    bool m_talkPlaying = false;
    std::thread m_thread;
    bool m_ended = false;
    std::condition_variable m_endedChanged;

    std::atomic<std::uint64_t> m_videoPackets{0}; // written by the session thread only

    // Guards m_machine: the session thread drives it, the microphone talks through it and
    // anyone may read its talk-back fields. Never held across I/O or a callback, and never
    // taken together with m_lock.
    mutable std::mutex m_machineLock;
    std::unique_ptr<RTSPSessionMachine> m_machine;
};

} // namespace kestrin::streaming
