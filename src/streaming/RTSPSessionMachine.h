#pragma once

#include "base/RTSPError.h"
#include "model/Device.h"
#include "streaming/AudioDecoder.h"
#include "streaming/AuthChallenge.h"
#include "streaming/FrameAssembler.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"
#include "streaming/TalkFormat.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::streaming {

// What the play phase of an RTSPSessionMachine needs from the set-up.
struct SessionPlay {
    std::string publicMethods; // of the OPTIONS answer: GET_PARAMETER there picks it
    std::string playURL;       // where GET_PARAMETER and TEARDOWN go
    std::chrono::duration<double> keepAliveInterval{30};
    std::uint8_t mediaChannel = 255;   // the one channel whose RTP is read (255: none)
    std::uint8_t controlChannel = 255; // where receiver reports about it go (255: none)
    // Payload types taken on the media channel (empty: all); packets of others are dropped.
    std::vector<std::uint8_t> payloadTypes;
    // A talk-back session: `audioFormats` decode the device's audio (by payload type) and
    // stopping tears the session down. Otherwise a video session of `codec` whose media
    // become frames.
    bool talk = false;
    std::vector<std::pair<std::uint8_t, TalkFormat>> audioFormats;
    model::VideoCodec codec = model::VideoCodec::h264;
    std::map<std::string, std::string> fmtp;
    // The PLAY answer's Scale header when another rate was asked for, handed on with the
    // playing event: the device's answer decides the speed shown.
    std::optional<std::string> scale;
    // A video session's audio to listen to, set up only when `listen` first asks: its
    // SETUP goes to `listenURL` in the session already playing, then PLAY again.
    ListenChoice listen;
    std::string listenURL;
    // The interleaved channel of an audio track set up with the video, before the first PLAY
    // (someone listened when the session began); 255 when none was.
    std::uint8_t listenChannel = 255;
};

// The protocol of one RTSPClient session, with no socket, clock, lock or thread of its own. It
// is handed, one at a time, the bytes that arrived, the time, and the client's commands (play,
// talk audio, stop), and each time says what to do: bytes to send, events to deliver, when it
// next wants to be told the time, and whether the session is over and why. The session thread
// of RTSPClient moves bytes between it and the connection; tests and fuzz targets drive it
// directly with bytes and made-up times.
//
// It owns every protocol field of the session (CSeq, session id, challenge, nonce count, the
// talk-back counters), so the client's blocking set-up exchanges take their requests from it
// and the play phase carries on from where they left off.
class RTSPSessionMachine final
{
public:
    using Clock = std::chrono::steady_clock;

    // Each state's rules. In every state but setUp, tearingDown and ended ("playing states"),
    // the stream is read the same way:
    //  - an interleaved frame of the media channel is RTP of the locked source (see
    //    SessionPlay); frames of other channels are dropped;
    //  - "RT" opens an answer;
    //  - a capital letter followed by a capital, "-" or "_" opens a request of the server's
    //    own, answered 200 for OPTIONS and GET_PARAMETER and 501 for anything else, since some
    //    cameras stall or end sessions whose requests go unanswered;
    //  - any other byte is noise, skipped one at a time.
    // Timers there: a keep-alive at the interval, a receiver report at its interval when there
    // is an RTCP channel, and the end ("No data from the camera (timeout)") once the media (any
    // byte, when no media channel is read) has been silent for the read time-out. A frame or
    // message begun must go on: the connection's per-read time-out without a byte ends the
    // session the same way, and a message still unfinished at the exchange limit ends it with
    // "No complete answer from the camera (timeout)".
    enum class State {
        // Before PLAY is answered. Nothing is read: the set-up is the client's own sequence of
        // blocking exchanges, which only take their requests, challenges and session id from
        // here. `play` moves on.
        setUp,
        // No keep-alive is awaited. An answer arriving anyway (late, or repeated by the
        // camera) is judged like one to a keep-alive in flight.
        playing,
        // The timer's keep-alive awaits its answer. 401 with a challenge that can be taken
        // (credentials given, no downgrade from Digest to Basic): the keep-alive goes again at
        // once with it (reauthenticating). Any other refusal of GET_PARAMETER: OPTIONS from now
        // on, sent at once (fallingBackToOptions), since some firmware refuses GET_PARAMETER
        // although it lists it. Anything else: playing.
        keepAliveInFlight,
        // The keep-alive refused with 401 went again with the new challenge: Axis cameras send
        // a fresh nonce after about 150 s and drop the session when every later keep-alive is
        // refused. Another 401 still has its challenge taken but waits for the next keep-alive,
        // so a camera that refuses for good costs one repeat per interval; a refusal of
        // GET_PARAMETER falls back to OPTIONS as in keepAliveInFlight.
        reauthenticating,
        // The refused GET_PARAMETER went again as OPTIONS. Its refusal, 401 included, waits
        // for the next keep-alive (a 401's challenge is still taken).
        fallingBackToOptions,
        // A stopped talk-back session sent TEARDOWN, as some door stations keep their button
        // and the vendor's app blocked until the back channel is torn down. The first answer
        // carrying its CSeq (or none) ends the session, whatever the status; so do the teardown
        // limit and a lost connection, neither as a failure: the connection closes next, and a
        // device that missed the TEARDOWN ends its session when it sees that. Frames, other answers
        // and the
        // server's requests are read and passed over; no timer but the limit runs.
        tearingDown,
        // Over; `Output::ended` says so, and the call that got here gave the failure, if any.
        // Every input is ignored.
        ended,
    };

    // What to do after a call, in this order: write `send`, deliver `events`; then, unless
    // `ended`, tell the machine the time at `wakeAt` if no byte arrives before. Each call
    // replaces what `out` held; it is the caller's, so that its buffers keep their capacity.
    struct Output {
        std::vector<std::uint8_t> send;
        std::vector<RTSPClient::Event> events;
        Clock::time_point wakeAt = Clock::time_point::max();
        bool ended = false;
        // Set only by the call that ended the session, and only when it failed.
        std::optional<RTSPError> failure;

        void clear();
    };

    // `url` is the client's address (OPTIONS goes there); `user` empty means no credentials.
    RTSPSessionMachine(std::string url, std::string user, std::string password,
                       RTSPClient::Timing timing);
    ~RTSPSessionMachine();
    RTSPSessionMachine(const RTSPSessionMachine&) = delete;
    RTSPSessionMachine& operator=(const RTSPSessionMachine&) = delete;

    State state() const { return m_state; }

    // --- the set-up's exchanges ---

    // The text of a request with the next CSeq, the User-Agent, Authorization when a
    // challenge was taken, and the session id once there is one.
    std::string request(const std::string& method, const std::string& url,
                        const RTSPHeaders& headers = {});
    // Takes the challenge of a 401 for the following requests; false when it offers none, or
    // only Basic once Digest has been in use (never downgraded). Throws a non-retryable
    // RTSPError for a Digest algorithm that is not supported.
    bool adoptChallenge(const RTSPResponse& response);
    // Takes the session id of a SETUP answer; returns its time-out in seconds (60 when the
    // answer does not say).
    double takeSession(const RTSPResponse& response);
    int cseq() const { return m_cseq; }
    const std::optional<std::string>& session() const { return m_session; }
    // The talk-back fields; the set-up fills in channels, formats and rates.
    RTSPClient::TalkState& talk() { return m_talk; }
    const RTSPClient::TalkState& talk() const { return m_talk; }

    // --- commands and inputs ---

    // PLAY was answered: reports playing (video) or talkReady and starts the play phase.
    // Only in setUp.
    void play(const SessionPlay& play, Clock::time_point now, Output& out);
    // Bytes in the order they arrived, in chunks of any size.
    void received(std::span<const std::uint8_t> bytes, Clock::time_point now, Output& out);
    void tick(Clock::time_point now, Output& out);
    // The client was stopped: a video session ends at once, a talk-back session tears down.
    void stop(Clock::time_point now, Output& out);
    // The connection failed or the peer closed it (`error` says which): the session's failure,
    // unless it is tearing down.
    void connectionLost(const RTSPError& error, Output& out);
    // Someone listens (heard events from now on) or no one does. The first `true` of a video
    // session sets the audio track up with interleaved channels 2-3 and plays it. A description
    // without audio, or without decodable audio, a decoder that cannot start or a refused
    // SETUP or PLAY (a 401 first repeats it once with the new challenge) gives one listenFailed
    // event ("This camera sends no audio.", ListenAudio::kUnsupported, the refusal) and the
    // video plays on. Muting keeps the track set up and drops its packets unread. Playing
    // states only.
    void listen(bool on, Clock::time_point now, Output& out);
    // Microphone samples at talkOutRate: appends to `frames` the interleaved RTP frame of every
    // whole 20 ms packet they complete; the rest waits for the next call. The counters move
    // even for packets that are not sent: none while no back channel is set up, while tearing
    // down and once over, so that the device sees lost packets rather than time standing still.
    void talkAudio(std::span<const std::int16_t> samples, Clock::time_point now,
                   std::vector<std::uint8_t>& frames);

    // RTP packets of the locked source taken from the media channel since `play`.
    std::uint64_t packetsTaken() const { return m_packetsTaken; }
    // Bytes held of a frame or line not yet whole: at most one frame or one line.
    std::size_t heldBytes() const { return m_partial.size() + m_line.size(); }

    // Aborts the process if the internal state is inconsistent (for fuzzing).
    void checkInvariants() const;

private:
    class SourceLock;

    // Where the reading of the stream stands, between calls.
    enum class Reading {
        between, // at the start of a frame, a message or a noise byte
        capital, // a capital letter (m_first) came; the next byte tells a message from noise
        frame,   // an interleaved frame, held in m_partial until whole
        line,    // a line of a message, collected in m_line
        body,    // a message's body, m_bodyLeft bytes still to skip
    };

    bool isPlaying() const;
    std::size_t consume(std::span<const std::uint8_t> bytes, Clock::time_point now);
    std::size_t consumeFrame(std::span<const std::uint8_t> bytes, Clock::time_point now);
    std::size_t consumeLine(std::span<const std::uint8_t> bytes, Clock::time_point now);
    void startMessage(bool answer, Clock::time_point now);
    void lineDone(Clock::time_point now);
    void messageDone(Clock::time_point now);
    void frameArrived(std::uint8_t channel, std::span<const std::uint8_t> packet,
                      Clock::time_point now);
    void judgeAnswer(Clock::time_point now);
    bool judgeListenAnswer(const RTSPResponse& answer);
    void sendListenRequest();
    void listenFailed(const std::string& sentence, bool newSession = false);
    void audioArrived(std::span<const std::uint8_t> packet);
    void answerRequest();
    void runTimers(Clock::time_point now);
    void sendKeepAlive(Clock::time_point now);
    void sendRequest(const std::string& method, const std::string& url);
    void finish(Output& out);
    void begin(Output& out);
    void fail(const RTSPError& error);
    void end(std::optional<RTSPError> failure);
    std::string authorization(const std::string& method, const std::string& url);

    const std::string m_url;
    const std::string m_user;
    const std::string m_password;
    const RTSPClient::Timing m_timing;
    State m_state = State::setUp;
    Output* m_out = nullptr; // the caller's, during a call

    // Protocol fields.
    int m_cseq = 0;
    std::optional<std::string> m_session;
    std::optional<AuthChallenge> m_challenge;
    int m_nonceCount = 0;
    RTSPClient::TalkState m_talk;

    // The play phase.
    SessionPlay m_play;
    std::string m_keepAliveMethod;
    std::string m_keepAliveURL;
    Clock::time_point m_lastKeepAlive;
    Clock::time_point m_lastData; // the last media packet (any byte when none is read)
    Clock::time_point m_lastByte; // the last byte of any kind
    Clock::time_point m_nextReport;
    std::unique_ptr<SourceLock> m_source;
    std::unique_ptr<FrameAssembler> m_assembler;  // video sessions only
    const VideoFormat* m_checkedFormat = nullptr; // the last format whose levels were checked
    std::uint64_t m_packetsTaken = 0;
    int m_teardownCSeq = 0;

    // Listening. The track goes from none to settingUp (SETUP sent), playing (PLAY sent, its
    // packets read) or failed, and stays there for the session.
    enum class Listen { none, settingUp, playing, failed };
    Listen m_listen = Listen::none;
    bool m_listening = false;
    int m_listenCSeq = 0;         // of the SETUP or PLAY awaiting its answer
    bool m_listenRetried = false; // that request went again after a 401
    std::uint8_t m_listenChannel = 255;
    std::unique_ptr<AudioDecoder> m_audioDecoder;
    Clock::time_point m_teardownLimit;

    // The stream as read so far.
    Reading m_reading = Reading::between;
    std::uint8_t m_first = 0;
    std::vector<std::uint8_t> m_partial;
    std::string m_line;
    bool m_answer = false;     // the message being read is an answer (else a request)
    bool m_firstLine = false;  // its first line is still being read
    bool m_statusLine = false; // the answer's first line starts with "RTSP/"
    int m_status = 0;
    std::string m_method; // of the server's request
    RTSPHeaders m_headers;
    std::size_t m_headerLines = 0;
    std::size_t m_bodyLeft = 0;
    Clock::time_point m_messageLimit;

    std::optional<RTSPError> m_failure; // the end's, until `finish` hands it over
};

} // namespace kestrin::streaming
