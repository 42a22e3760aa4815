// The session machine fed bytes and made-up times: its timers, what the answers to its
// keep-alives teach it, its answers to the camera's requests, the TEARDOWN of a talk-back
// session, and reading a stream cut into chunks anywhere.
#include "streaming/RTSPSessionMachine.h"

#include "base/RTSPError.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"
#include "support/ScriptedCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = RTSPSessionMachine::Clock;
using Kind = RTSPClient::Event::Kind;

// Times in the tests are offsets from this instant. It lies an hour past the clock's epoch, so it
// can't be mistaken for a default-constructed time point.
constexpr Clock::time_point kStart{std::chrono::hours(1)};
const std::string kAddress = "rtsp://cam/live";
// Differs from kAddress only by the trailing slash, which is enough for the tests to see whether a
// request went to the play address or to the client's own.
const std::string kPlayURL = "rtsp://cam/live/";
const std::string kNoData = "No data from the camera (timeout)";

// A talk-back play reading PCMA on channel 0 (RTCP on 1), the back channel on 2.
SessionPlay talkPlay(std::string publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER")
{
    SessionPlay play;
    play.talk = true;
    play.publicMethods = std::move(publicMethods);
    play.playURL = kPlayURL;
    // Set by hand: the machine is handed this interval and the session's time-out separately, so
    // changing the "timeout=10" in Session doesn't move the times the tests expect.
    play.keepAliveInterval = 5s;
    play.mediaChannel = 0;
    play.controlChannel = 1;
    // 8 is the static RTP payload type of PCMA and the type audioFrame() writes. The list of types
    // and the format table below must both name it for those packets to be decoded as audio.
    play.payloadTypes = {8};
    play.audioFormats = {{8, TalkFormat{TalkFormat::Kind::pcma, 8000}}};
    return play;
}

SessionPlay videoPlay()
{
    // Everything not overwritten here is shared with the talk-back play: the same addresses,
    // interval and channels. A change to talkPlay() therefore moves the video tests too.
    SessionPlay play = talkPlay();
    play.talk = false;
    play.payloadTypes = {96};
    play.audioFormats.clear();
    return play;
}

// One PCMA packet of four samples from `ssrc` as an interleaved frame.
std::string audioFrame(std::uint16_t sequence, std::uint32_t ssrc = 0x11223344,
                       std::uint8_t channel = 0)
{
    // A 12-byte RTP header and four A-law bytes. 0x80 is version 2 without padding, extension or
    // contributing sources, and the 8 after it is the payload type with the marker bit clear.
    // Sequence number and source are big-endian; the timestamp stays 0 in every packet, so only
    // the sequence number tells packets apart.
    const std::uint8_t packet[] = {0x80,
                                   8,
                                   std::uint8_t(sequence >> 8),
                                   std::uint8_t(sequence),
                                   0,
                                   0,
                                   0,
                                   0,
                                   std::uint8_t(ssrc >> 24),
                                   std::uint8_t(ssrc >> 16),
                                   std::uint8_t(ssrc >> 8),
                                   std::uint8_t(ssrc),
                                   0xD5,
                                   0xD5,
                                   0x55,
                                   0x55};
    return test::interleaved(channel, packet);
}

// Each line in `headers` must bring its own CRLF, because the last CRLF added here is the blank
// line that closes the header block. A body, if any, is appended by the caller after the returned
// text.
std::string answer(int cseq, const std::string& status, const std::string& headers = "")
{
    return "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::optional<std::string> header(const std::string& message, const std::string& name)
{
    // The leading CRLF ties the name to the start of a line, so "CSeq" can't match inside another
    // header's value, and the request line itself is never searched. Names are compared with their
    // case.
    const auto at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    // The 4 covers the CRLF before the name and the ": " after it. For "CSeq" the value starts 8
    // characters after the match.
    const auto start = at + 4 + name.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// A machine after a camera's set-up (session 4711, four requests made), what it said since,
// and the made-up clock it is told.
class Session
{
public:
    struct Sent {
        Clock::duration at; // since the start
        std::string bytes;  // one request, answer or interleaved frame
    };

    // Brings the machine to the playing state without a network. The order matters: session and
    // challenge are taken first, so that what the machine sends later carries them, and play()
    // comes last because it starts the timers at kStart.
    explicit Session(const SessionPlay& play = talkPlay(), const std::string& user = "",
                     RTSPClient::Timing timing = {}, const std::string& challenge = "")
        : m_machine(kAddress, user, "secret", timing)
    {
        RTSPResponse setup;
        setup.headers = {{"Session", "4711;timeout=10"}};
        m_machine.takeSession(setup);
        // The challenge is adopted from a 401, as a camera would give it. The expectation only
        // holds with a user to log in as, so callers pass a challenge together with a user name.
        if (!challenge.empty()) {
            RTSPResponse refusal;
            refusal.status = 401;
            refusal.headers = {{"WWW-Authenticate", challenge}};
            EXPECT_TRUE(m_machine.adoptChallenge(refusal));
        }
        // These use up CSeq 1 to 4, so the first request a test sees carries 5. Their text is
        // dropped here and never appears in sent().
        for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"})
            m_machine.request(method, kAddress);
        // Collects the event play() reports. `answering` can't be set yet at this point, so
        // nothing is answered during construction.
        m_machine.play(play, kStart, m_out);
        take();
    }

    RTSPSessionMachine& machine() { return m_machine; }
    Clock::duration now() const { return m_now - kStart; }
    bool ended() const { return m_out.ended; }
    // Empty while the session runs and also after an end without a failure; ended() tells the two
    // apart.
    const std::optional<RTSPError>& failure() const { return m_failure; }
    Clock::duration endedAt() const { return m_endedAt; }
    const std::vector<RTSPClient::Event>& events() const { return m_events; }
    const std::vector<Sent>& sent() const { return m_sent; }
    // The requests sent as "METHOD url", in order.
    std::vector<std::string> requests() const
    {
        // Receiver reports and microphone packets start with '$', and the machine's answers to the
        // camera start with "RTSP/". What is left are its own requests, cut before the protocol
        // version.
        std::vector<std::string> lines;
        for (const auto& sent : m_sent) {
            if (sent.bytes[0] != '$' && !sent.bytes.starts_with("RTSP/")) {
                lines.push_back(sent.bytes.substr(0, sent.bytes.find(" RTSP/1.0")));
            }
        }
        return lines;
    }

    // `bytes` arrive `at` after the start, in chunks of `chunk`; the machine is told the time
    // whenever it asked for it before.
    void receive(Clock::duration at, std::string_view bytes, std::size_t chunk = SIZE_MAX)
    {
        // Timers due up to `at` fire before the bytes arrive, so a test sees the order a real
        // connection would give. A timer due exactly at `at` fires first too.
        runUntil(at);
        // With the default chunk the step takes `i` straight to SIZE_MAX, past the end, so
        // everything goes in one call. Feeding stops as soon as the machine ends, even in the
        // middle of `bytes`; empty input makes no call at all.
        for (std::size_t i = 0; i < bytes.size() && !ended(); i += chunk) {
            const auto piece = bytes.substr(i, chunk);
            m_machine.received(
                std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), m_now,
                m_out);
            take();
        }
    }

    // Tells the machine the time whenever it asks, up to `until` after the start.
    // `onRequest` may answer each request at once.
    void runUntil(Clock::duration until)
    {
        // The clock jumps from one wake-up to the next instead of running evenly. The loop relies
        // on each tick either ending the session or moving wakeAt on; a tick that left it due
        // would repeat forever.
        while (!ended() && m_out.wakeAt <= kStart + until) {
            m_now = m_out.wakeAt;
            m_machine.tick(m_now, m_out);
            take();
        }
        // The clock may already be past `until`, and must not go back. With a keep-alive sent at 5
        // s and answered through `answering`, runUntil(5s) delivers the answer at 5.05 s and
        // leaves the clock there.
        m_now = std::max(m_now, kStart + until);
    }

    void stop(Clock::duration at)
    {
        // Lets the machine catch up first, so a timer due at the moment of stopping still counts
        // as before the stop.
        runUntil(at);
        m_machine.stop(m_now, m_out);
        take();
    }

    void listen(Clock::duration at, bool on)
    {
        runUntil(at);
        m_machine.listen(on, m_now, m_out);
        take();
    }

    void lose(Clock::duration at)
    {
        runUntil(at);
        // connectionLost() is given no time; the end is dated by take() from the clock that
        // runUntil() has just set. The error is retryable, so a test that expects no failure after
        // a stop shows that this one was swallowed.
        m_machine.connectionLost(RTSPError("The camera closed the connection", true), m_out);
        take();
    }

    // Called with each request the machine sends, at the time it is sent; what it returns
    // arrives 50 ms later.
    std::function<std::string(const std::string& request)> answering;

private:
    // Runs after each call into the machine. It checks the invariants, cuts the output into single
    // messages, stores messages and events, notes the first end, and only then delivers the
    // answers. Delivering calls receive(), which comes back here, so everything needed from m_out
    // must be copied before that. m_out is not cleared here: each call into the machine has to
    // start its output afresh, or messages and events would be counted twice.
    void take()
    {
        m_machine.checkInvariants();
        std::string bytes(m_out.send.begin(), m_out.send.end());
        std::vector<std::string> answers;
        while (!bytes.empty()) {
            std::size_t length = 0;
            if (bytes[0] == '$') {
                // An interleaved frame is '$', the channel, and a 16-bit big-endian length that
                // leaves out these four bytes. A length field of 0, 32 gives 36 bytes in all. The
                // casts keep bytes above 127 from turning negative where char is signed.
                length = 4 + (std::uint8_t(bytes[2]) << 8 | std::uint8_t(bytes[3]));
            } else {
                // A text message is taken to end at its blank line. This holds as long as the
                // machine sends requests and answers without a body; a body would be read as the
                // start of the next message.
                length = bytes.find("\r\n\r\n") + 4;
            }
            m_sent.push_back({now(), bytes.substr(0, length)});
            // Only requests are offered for answering. Frames, and the machine's answers to the
            // camera's own requests, are recorded and left at that.
            if (answering && bytes[0] != '$' && !bytes.starts_with("RTSP/")) {
                answers.push_back(answering(m_sent.back().bytes));
            }
            bytes.erase(0, length);
        }
        m_events.insert(m_events.end(), m_out.events.begin(), m_out.events.end());
        // Only the first end is kept, so a call made after the session is over can't change its
        // time or its failure.
        if (m_out.ended && !m_ended) {
            m_ended = true;
            m_endedAt = now();
            m_failure = m_out.failure;
        }
        // Answers arrive a little later, unless the machine wakes first.
        const auto at = now() + 50ms;
        // All answers are due at the one instant taken before the first is delivered, and go in
        // the order of their requests. An empty text stands for a camera that stays silent.
        for (const auto& text : answers) {
            if (!text.empty()) receive(at, text);
        }
    }

    RTSPSessionMachine m_machine;
    // The machine's output for the latest call only; its wakeAt is also what runUntil() steers by.
    RTSPSessionMachine::Output m_out;
    // Only moves forward while a test runs, driven by runUntil(); no real time is read anywhere.
    Clock::time_point m_now = kStart;
    std::vector<Sent> m_sent;
    std::vector<RTSPClient::Event> m_events;
    bool m_ended = false;
    Clock::duration m_endedAt{};
    std::optional<RTSPError> m_failure;
};

std::size_t countKind(const std::vector<RTSPClient::Event>& events, Kind kind)
{
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& event) { return event.kind == kind; }));
}

// The event and the playing state are there straight after construction, with no byte received and
// no time passed, so play() itself must have produced them.
TEST(RTSPSessionMachineTest, PlayReportsTheSessionStarting)
{
    Session video(videoPlay());
    ASSERT_EQ(video.events().size(), 1u);
    EXPECT_EQ(video.events()[0].kind, Kind::playing);
    EXPECT_EQ(video.machine().state(), RTSPSessionMachine::State::playing);
    Session talk;
    ASSERT_EQ(talk.events().size(), 1u);
    EXPECT_EQ(talk.events()[0].kind, Kind::talkReady);
}

// Keep-alives every 5 s (a 10 s session time-out), media flowing, and the answers firmware
// gives them.
TEST(RTSPSessionMachineTest, KeepAlivesAndWhatTheirAnswersTeach)
{
    // The bare header value, since the constructor sets it under the name WWW-Authenticate.
    // `second` below is a whole header line with its CRLF, because it goes through answer().
    const std::string digest = "Digest realm=\"AXIS_ACCC8E000000\", nonce=\"first\"";
    struct Case {
        const char* name;
        std::string publicMethods;
        std::string user;
        // `index` counts the session's requests from 0, repeats included, so an answer can treat
        // the first request differently from the rest.
        std::function<std::string(const std::string& request, int index)> answer;
        // "METHOD url" and the time of each request sent in the first 11 s.
        std::vector<std::pair<std::string, Clock::duration>> expected;
        std::string lastNonce; // of the last request, when authenticated
    };
    const auto ok = [](const std::string& request, int) {
        return answer(std::stoi(*header(request, "CSeq")), "200 OK");
    };
    // Refuses the first request and accepts the later ones. The inner function captures by copy
    // because it outlives the arguments, which are only references here.
    const auto refuse = [](const std::string& status, const std::string& headers = "") {
        return [=](const std::string& request, int index) {
            const auto cseq = std::stoi(*header(request, "CSeq"));
            return index == 0 ? answer(cseq, status, headers) : answer(cseq, "200 OK");
        };
    };
    const auto refuseAlways = [](const std::string& status, const std::string& headers) {
        return [=](const std::string& request, int) {
            return answer(std::stoi(*header(request, "CSeq")), status, headers);
        };
    };
    const std::string second =
        "WWW-Authenticate: Digest realm=\"AXIS_ACCC8E000000\", nonce=\"second\"\r\n";
    const std::string getParameter = "GET_PARAMETER " + kPlayURL;
    const std::string options = "OPTIONS " + kAddress;
    // The times follow from two rules: an answer arrives 50 ms after its request, and the next
    // keep-alive is due 5 s after the last one was sent, not answered. An accepted one at 5 s is
    // followed at 10 s. One refused at 5 s is replaced or repeated at 5.05 s, which puts the next
    // at 10.05 s. With every request answered 401, that one is repeated at 10.1 s, and the refused
    // repeats themselves bring no third try.
    const std::vector<Case> cases = {
        {"GET_PARAMETER to the play address when listed",
         "OPTIONS, PLAY, GET_PARAMETER",
         "",
         ok,
         {{getParameter, 5s}, {getParameter, 10s}},
         ""},
        {"OPTIONS to the client's address otherwise",
         "OPTIONS, PLAY",
         "",
         ok,
         {{options, 5s}, {options, 10s}},
         ""},
        {"a refused GET_PARAMETER gives way to OPTIONS at once",
         "OPTIONS, PLAY, GET_PARAMETER",
         "",
         refuse("454 Session Not Found"),
         {{getParameter, 5s}, {options, 5050ms}, {options, 10050ms}},
         ""},
        {"OPTIONS refused too is not repeated",
         "OPTIONS, PLAY, GET_PARAMETER",
         "",
         refuseAlways("405 Method Not Allowed", ""),
         {{getParameter, 5s}, {options, 5050ms}, {options, 10050ms}},
         ""},
        {"Axis: a fresh nonce in a keep-alive's 401 is taken and the keep-alive repeated",
         "OPTIONS, PLAY, GET_PARAMETER",
         "root",
         refuse("401 Unauthorized", second),
         {{getParameter, 5s}, {getParameter, 5050ms}, {getParameter, 10050ms}},
         "second"},
        {"a camera refusing for good gets one repeat per keep-alive",
         "OPTIONS, PLAY, GET_PARAMETER",
         "root",
         refuseAlways("401 Unauthorized", second),
         {{getParameter, 5s},
          {getParameter, 5050ms},
          {getParameter, 10050ms},
          {getParameter, 10100ms}},
         "second"},
        {"without credentials a 401 stands",
         "OPTIONS, PLAY, GET_PARAMETER",
         "",
         refuse("401 Unauthorized", second),
         {{getParameter, 5s}, {getParameter, 10s}},
         ""},
        {"Basic after Digest is not taken",
         "OPTIONS, PLAY, GET_PARAMETER",
         "root",
         refuse("401 Unauthorized", "WWW-Authenticate: Basic realm=\"AXIS\"\r\n"),
         {{getParameter, 5s}, {getParameter, 10s}},
         "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A challenge is only handed over together with a user, as the constructor expects it to
        // be adopted.
        Session session(talkPlay(c.publicMethods), c.user, {}, c.user.empty() ? "" : digest);
        int index = 0;
        session.answering = [&](const std::string& request) { return c.answer(request, index++); };
        // Packets from 0 to 10.5 s. Each receive() also fires the timers that fell due since the
        // last one, so the keep-alives go out from inside this loop.
        for (int i = 0; i < 22; ++i)
            session.receive(i * 500ms, audioFrame(std::uint16_t(i)));
        session.runUntil(11s);
        EXPECT_FALSE(session.ended());

        std::vector<std::pair<std::string, Clock::duration>> requests;
        std::string last;
        // The constructor used four numbers. Counting on by exactly one per request means that a
        // repeated keep-alive must take a new CSeq and that none may be skipped.
        int cseq = 4;
        for (const auto& sent : session.sent()) {
            // The receiver reports sent in the same 11 s are no part of this table.
            if (sent.bytes[0] == '$') continue;
            requests.emplace_back(sent.bytes.substr(0, sent.bytes.find(" RTSP/1.0")), sent.at);
            EXPECT_EQ(header(sent.bytes, "Session"), "4711");
            EXPECT_EQ(header(sent.bytes, "CSeq"), std::to_string(++cseq));
            // Credentials once sent as a Digest must not be sent in the clear after a later
            // challenge. Requests without a login pass through the empty default.
            EXPECT_FALSE(header(sent.bytes, "Authorization").value_or("").starts_with("Basic"));
            last = sent.bytes;
        }
        EXPECT_EQ(requests, c.expected);
        // Only the last request is checked: by then the machine must have settled on the nonce it
        // keeps, whichever challenges came before.
        if (!c.lastNonce.empty()) {
            EXPECT_NE(header(last, "Authorization").value_or("").find("nonce=\"" + c.lastNonce),
                      std::string::npos)
                << last;
        }
    }
}

// What ends a playing session on its own, and what does not.
TEST(RTSPSessionMachineTest, TimeLimits)
{
    RTSPClient::Timing timing; // the defaults: 20 s read time-out, 15 s exchange limit
    struct Step {
        Clock::duration at;
        std::string bytes;
    };
    struct Case {
        const char* name;
        // False takes the media channel away, and with it the difference between media and other
        // bytes.
        bool readsMedia;
        std::vector<Step> steps;
        Clock::duration end; // when the session ends with `message`
        std::string message;
    };
    // The start of an answer that never reaches its blank line. The loop sends 16 bytes, from 2 s
    // to 17 s, which stops just short of the first line's end. A byte a second is never slow
    // enough for the read time-outs, so only the limit on the whole answer, 3 s + 15 s = 18 s, can
    // end the session.
    const std::string trickle = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: x";
    std::vector<Step> trickled;
    // "R" at 2 s, "T" at 3 s: the answer has begun, and has 15 s.
    for (std::size_t i = 0; i < trickle.size() && i < 16; ++i) {
        trickled.push_back({2s + std::chrono::seconds(i), trickle.substr(i, 1)});
    }
    // The ends are the last thing that counted plus a limit. Media at 14 s gives 34 s with the 20
    // s read time-out, while keep-alive answers, RTCP and frames on channel 4 don't move the 21 s
    // set by the packet at 1 s. Something begun but incomplete has only 10 s for its next byte: a
    // frame cut after 6 bytes at 2 s ends at 12 s, and a lone "X" at 3 s at 13 s.
    const std::vector<Case> cases = {
        {"20 s without media", true, {{1s, audioFrame(1)}}, 21s, kNoData},
        {"a 12 s pause is survived",
         true,
         {{1s, audioFrame(1)}, {13s, audioFrame(2)}, {14s, audioFrame(3)}},
         34s,
         kNoData},
        {"keep-alive answers are not media",
         true,
         {{1s, audioFrame(1)},
          {6s, answer(5, "200 OK")},
          {11s, answer(6, "200 OK")},
          {16s, answer(7, "200 OK")}},
         21s,
         kNoData},
        {"RTCP and other channels are not media",
         true,
         {{1s, audioFrame(1)}, {5s, test::rtcpFrame(1)}, {10s, audioFrame(2, 1, 4)}},
         21s,
         kNoData},
        {"without a media channel any byte counts",
         false,
         {{1s, "\r\n"}, {15s, "x"}},
         35s,
         kNoData},
        {"an answer trickled a byte a second ends at the exchange limit", true, trickled, 18s,
         "No complete answer from the camera (timeout)"},
        {"a frame cut short ends after the per-read time-out",
         true,
         {{1s, audioFrame(1)}, {2s, audioFrame(2).substr(0, 6)}},
         12s,
         kNoData},
        {"a capital letter waits for its next byte like a frame",
         true,
         {{1s, audioFrame(1)}, {3s, "X"}},
         13s,
         kNoData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPlay play = talkPlay();
        // 255 marks a session without a media channel.
        if (!c.readsMedia) play.mediaChannel = 255;
        Session session(play, "", timing);
        // Keep-alives get no answer of their own accord; the answers a case wants are among its
        // steps, with the CSeq written out.
        session.answering = [](const std::string&) { return std::string(); };
        for (const auto& step : c.steps) {
            session.receive(step.at, step.bytes);
            // The steps must all fall before the expected end, otherwise the limit struck too
            // early and the rest of the case means nothing.
            ASSERT_FALSE(session.ended()) << "ended at " << session.endedAt().count();
        }
        // Well beyond the latest expected end of 35 s, so a limit that never strikes shows up as a
        // missing failure.
        session.runUntil(60s);
        ASSERT_TRUE(session.failure());
        EXPECT_EQ(session.endedAt(), c.end);
        EXPECT_EQ(session.failure()->message, c.message);
        EXPECT_TRUE(session.failure()->retryable);
        // Nothing but keep-alives and receiver reports went out meanwhile, on their timers.
        for (const auto& sent : session.sent()) {
            if (sent.bytes[0] == '$') {
                // Reports keep to whole multiples of 5 s from the start, whatever arrived in
                // between.
                EXPECT_EQ(sent.at % 5s, 0s) << "a report at " << sent.at.count();
            } else {
                EXPECT_TRUE(sent.bytes.starts_with("GET_PARAMETER")) << sent.bytes;
            }
        }
    }
}

// Some recorders drop sessions that never send RTCP: a receiver report about the media's
// source goes to its RTCP channel every 5 s, the highest sequence number counting wraps.
TEST(RTSPSessionMachineTest, ReceiverReportsEveryFiveSeconds)
{
    // Nothing arrives before 7 s, so the first report, at 5 s, has no source to report on.
    Session session;
    session.answering = [](const std::string& request) {
        return answer(std::stoi(*header(request, "CSeq")), "200 OK");
    };
    session.receive(7s, audioFrame(65534, 0xCAFE0001));
    // The sequence number wraps between these two packets, and 0 is left out as if lost. The
    // highest number must become 65536 + 1, neither falling back to 1 nor depending on packet 0.
    session.receive(8s, audioFrame(65535, 0xCAFE0001) + audioFrame(1, 0xCAFE0001));
    session.runUntil(16s);
    std::vector<Session::Sent> reports;
    for (const auto& sent : session.sent()) {
        if (sent.bytes[0] == '$') reports.push_back(sent);
    }
    ASSERT_EQ(reports.size(), 3u);
    // Reads a big-endian 32-bit field, as RTCP stores them.
    const auto word = [](const std::string& bytes, std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | std::uint8_t(bytes[at + i]);
        return value;
    };
    const std::uint32_t ours = session.machine().talk().ssrc;
    struct Expected {
        Clock::duration at;
        std::size_t size;
        std::uint32_t highest;
    };
    // Each size is the 4-byte interleaved header plus the RTCP packet: 8 bytes for a bare report,
    // and 24 more for one report block. Nothing arrives after 8 s, so the report at 15 s repeats
    // the highest number of the one at 10 s.
    const Expected expected[] = {{5s, 4 + 8, 0}, {10s, 4 + 32, 65536 + 1}, {15s, 4 + 32, 65537}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& bytes = reports[i].bytes;
        EXPECT_EQ(reports[i].at, expected[i].at);
        ASSERT_EQ(bytes.size(), expected[i].size);
        EXPECT_EQ(bytes[1], 1); // the RTCP channel
        // 201 is the RTCP packet type of a receiver report. Offsets from here on count the
        // interleaved header, so RTCP byte 0 is at 4, the reporter's source at 8 and the report
        // block at 12.
        EXPECT_EQ(std::uint8_t(bytes[5]), 201);
        EXPECT_EQ(word(bytes, 8), ours);
        if (bytes.size() == 12) {
            EXPECT_EQ(std::uint8_t(bytes[4]), 0x80); // before any packet: no report block
            continue;
        }
        // Version 2 as before, now with a count of one report block.
        EXPECT_EQ(std::uint8_t(bytes[4]), 0x81);
        EXPECT_EQ(word(bytes, 12), 0xCAFE0001u);
        // Within the block the highest sequence number follows the source and the loss figures, 8
        // bytes in: 12 + 8 = 20. The upper half of the word counts the wraps.
        EXPECT_EQ(word(bytes, 20), expected[i].highest);
    }
}

// Servers that probe their clients mid-stream end sessions that do not answer; whatever the
// chunks, each request is answered once and the stream around it still read.
TEST(RTSPSessionMachineTest, AnswersTheServersOwnRequests)
{
    struct Case {
        const char* name;
        std::string request;
        std::string expected; // "" for no answer
    };
    // The GET_PARAMETER body is 12 bytes that open like a 4-byte frame on the media channel, so it
    // must be skipped by its Content-Length and not be read as stream. The `s` suffix keeps its
    // zero bytes. An answer repeats the request's CSeq, leaves the header out when there was none,
    // and names the session even if the request didn't.
    const Case cases[] = {
        {"OPTIONS", "OPTIONS * RTSP/1.0\r\nCSeq: 71\r\nSession: 4711\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 71\r\nSession: 4711\r\n\r\n"},
        {"GET_PARAMETER with a body",
         "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 72\r\nContent-Length: 12\r\n\r\n"
         "$\x00\x00\x04position"s,
         "RTSP/1.0 200 OK\r\nCSeq: 72\r\nSession: 4711\r\n\r\n"},
        {"ANNOUNCE", "ANNOUNCE rtsp://cam/ RTSP/1.0\r\nCSeq: 73\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 73\r\nSession: 4711\r\n\r\n"},
        {"a vendor method", "X-NOTIFY rtsp://cam/ RTSP/1.0\r\nCSeq: 74\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 74\r\nSession: 4711\r\n\r\n"},
        {"SET_PARAMETER without a CSeq",
         "SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nContent-Length: 9\r\n\r\nbarparam\n",
         "RTSP/1.0 501 Not Implemented\r\nSession: 4711\r\n\r\n"},
        {"capitals that are no request", "NOT A REQUEST\r\n", ""},
        {"a lone capital among noise", "\x01Q\x02\r\n", ""},
    };
    for (const auto& c : cases) {
        // Whole, byte by byte, and in fives, so that the cuts fall inside the request line, the
        // headers, the body and the frame headers.
        for (const std::size_t chunk : {SIZE_MAX, std::size_t(1), std::size_t(5)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            Session session;
            // The audio on both sides proves where the reading stopped and resumed: a byte too
            // many or too few taken for the request would cost the second packet.
            session.receive(1s, audioFrame(1) + c.request + audioFrame(2), chunk);
            EXPECT_FALSE(session.ended());
            std::vector<std::string> answers;
            // At 1 s neither a keep-alive nor a report is due, so everything sent is an answer to
            // the request.
            for (const auto& sent : session.sent())
                answers.push_back(sent.bytes);
            EXPECT_EQ(answers, c.expected.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.expected});
            EXPECT_EQ(countKind(session.events(), Kind::audio), 2u);
        }
    }
}

// A stopped talk-back session says TEARDOWN, then ends without a failure on its answer, at
// the 2 s limit or when the connection goes; a stopped video session just ends.
TEST(RTSPSessionMachineTest, StoppingTearsATalkSessionDown)
{
    struct Case {
        const char* name;
        // `cseq` is the number of the TEARDOWN. An answer with a lower one belongs to an earlier
        // request and must not end the session.
        std::function<void(Session&, int cseq)> after; // what the station does, from 1 s on
        Clock::duration end;
    };
    // Any status that answers the TEARDOWN ends the session, be it 200, 454 or 500. Without an
    // answer the end is at 1 s + 2 s = 3 s, and frames arriving until 2.9 s don't put it off.
    const Case cases[] = {
        {"answered", [](Session& s, int cseq) { s.receive(1200ms, answer(cseq, "200 OK")); },
         1200ms},
        {"session gone", [](Session& s, int cseq) { s.receive(1300ms, answer(cseq, "454 Gone")); },
         1300ms},
        {"a late keep-alive answer first",
         [](Session& s, int cseq) {
             s.receive(1100ms, answer(cseq - 1, "200 OK"));
             // The packet ahead of the answer has to be read over to reach it, but is no longer
             // reported as audio.
             s.receive(1400ms, audioFrame(3) + answer(cseq, "500 Internal Error"));
         },
         1400ms},
        {"silent", [](Session&, int) {}, 3s},
        {"still streaming",
         [](Session& s, int) {
             for (int i = 0; i < 20; ++i)
                 s.receive(1s + i * 100ms, audioFrame(std::uint16_t(10 + i)));
         },
         3s},
        {"closed", [](Session& s, int) { s.lose(1500ms); }, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        // The back channel is set up by hand so that the microphone check below means something:
        // without a channel there would be no packets whether or not the session was stopping.
        auto& talk = session.machine().talk();
        talk.backChannel = 2;
        talk.backFormat = TalkFormat{TalkFormat::Kind::pcma, 8000};
        session.receive(500ms, audioFrame(1));
        session.stop(1s);
        ASSERT_EQ(session.requests(), std::vector<std::string>{"TEARDOWN " + kPlayURL});
        // Refers into the session's list of sent messages, so it has to be used before the machine
        // sends anything more and the list may move.
        const auto& teardown = session.sent().back();
        EXPECT_EQ(teardown.at, 1s);
        EXPECT_EQ(header(teardown.bytes, "Session"), "4711");
        EXPECT_EQ(session.machine().state(), RTSPSessionMachine::State::tearingDown);
        std::vector<std::uint8_t> microphone;
        // 320 samples are two full packets at 160 samples each, so an empty result is not just a
        // packet still filling up.
        session.machine().talkAudio(std::vector<std::int16_t>(320, 7), kStart + 1s, microphone);
        EXPECT_TRUE(microphone.empty());

        // The TEARDOWN was the last request, so the machine's current CSeq is the one its answer
        // must carry.
        c.after(session, session.machine().cseq());
        session.runUntil(10s);
        EXPECT_TRUE(session.ended());
        EXPECT_EQ(session.endedAt(), c.end);
        EXPECT_FALSE(session.failure());
        // Still only the TEARDOWN: it isn't repeated, and no keep-alive or report follows by 10 s.
        EXPECT_EQ(session.sent().size(), 1u);
        EXPECT_EQ(countKind(session.events(), Kind::audio), 1u); // none after the stop
    }

    // There is no TEARDOWN to wait for here, so the end comes within the call to stop().
    Session video(videoPlay());
    video.stop(1s);
    EXPECT_TRUE(video.ended());
    EXPECT_FALSE(video.failure());
    EXPECT_TRUE(video.sent().empty());
}

TEST(RTSPSessionMachineTest, InvalidRepliesEndTheSession)
{
    const std::string invalid = "Invalid reply from the camera";
    std::string manyHeaders = "RTSP/1.0 200 OK\r\n";
    // The `<=` makes it one line more than allowed. The header block is left open, so the count
    // alone must end the session.
    for (std::size_t i = 0; i <= kMaxHeaderLines; ++i)
        manyHeaders += "X: y\r\n";
    // Each limit is passed by the smallest amount or before the input is complete: the long line
    // never gets its line break, and the oversized body is only announced, never sent. The
    // unsupported algorithm is the one case that must not be retryable.
    const struct {
        const char* name;
        std::string bytes;
        std::string message;
        bool retryable;
    } cases[] = {
        {"a line beyond the longest", "RTSP/1.0 200 " + std::string(kMaxLineLength, 'x'), invalid,
         true},
        {"too many header lines", manyHeaders, invalid, true},
        {"a body beyond the ceiling",
         "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyLength + 1) + "\r\n\r\n",
         invalid, true},
        {"a keep-alive refused for a Digest algorithm we lack",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
         "algorithm=SHA-512-256\r\n\r\n",
         "The camera asks for Digest login with algorithm \u201CSHA-512-256\u201D, which is not "
         "supported \u2013 allow MD5 or SHA-256 in its security settings",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A user is needed for the last case: without credentials a 401 simply stands and its
        // algorithm would not matter.
        Session session(talkPlay(), "admin");
        // In pieces of 1000 bytes the limits have to hold across reads. Feeding stops with the
        // piece that ends the session.
        session.receive(1s, c.bytes, 1000);
        ASSERT_TRUE(session.failure());
        EXPECT_EQ(session.failure()->message, c.message);
        EXPECT_EQ(session.failure()->retryable, c.retryable);
        EXPECT_TRUE(session.sent().empty());
    }
}

// However the connection cuts the stream, the machine reads the same frames, skips the same
// RTCP, noise and answers, and answers the same request.
TEST(RTSPSessionMachineTest, ChunksOfAnySizeReadAlike)
{
    static test::TemporaryFolder folder;
    // The encoded stream must give at least ten packets, because the three insertions below follow
    // packets 3, 6 and 9.
    test::StreamRecipe recipe;
    recipe.frames = 12;
    recipe.keyInterval = 6;
    recipe.mtu = 700;
    const auto stream = test::encodeStream(recipe, folder.path());
    ASSERT_FALSE(stream.packets.empty());
    std::string bytes;
    // The insertions are chosen to look like something else. The noise holds a lone "R", which
    // could begin an "RTSP/" answer, and the body of the keep-alive answer is exactly the header
    // of an empty frame on the media channel.
    for (std::size_t i = 0; i < stream.packets.size(); ++i) {
        bytes += test::interleaved(0, stream.packets[i]);
        if (i == 3) bytes += test::rtcpFrame(1) + std::string("\r\n\x01R\x02", 5);
        if (i == 6) bytes += answer(5, "200 OK", "Content-Length: 4\r\n") + "$\x00\x00\x00"s;
        if (i == 9) bytes += "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    }
    // Everything arrives at 1 s, before any timer is due, so the results can differ only through
    // the chunk size. The tuple holds the frames' contents and the counts of requests, of all
    // messages sent and of packets taken.
    const auto read = [&](std::size_t chunk) {
        Session session(videoPlay());
        session.receive(1s, bytes, chunk);
        std::vector<std::vector<std::uint8_t>> frames;
        for (const auto& event : session.events()) {
            if (event.kind == Kind::frame) frames.push_back(event.sample->data);
        }
        EXPECT_FALSE(session.ended());
        return std::tuple(frames, session.requests().size(), session.sent().size(),
                          session.machine().packetsTaken());
    };
    const auto whole = read(SIZE_MAX);
    EXPECT_EQ(std::get<0>(whole).size(), 12u);
    EXPECT_EQ(std::get<2>(whole), 1u); // the answer to OPTIONS
    // Counts only the real packets: neither the RTCP frame nor the frame-like body may be taken
    // for one.
    EXPECT_EQ(std::get<3>(whole), stream.packets.size());
    // The small sizes cut through the 4-byte frame headers and the first letters of the text
    // messages; 700 and 1500 lie around the size of a packet, so cuts fall at shifting places and
    // a chunk can hold the end of one and the start of the next.
    for (const std::size_t chunk : {1, 2, 3, 4, 5, 7, 700, 1500}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(read(chunk), whole);
    }
}

// The microphone's packets go to the back channel only once it is set up and until the
// session tears down or ends; the counters move all the same.
TEST(RTSPSessionMachineTest, MicrophonePacketsOnlyWhileTheBackChannelIsUp)
{
    RTSPSessionMachine machine(kAddress, "", "", {});
    // A copy, not a reference, so it keeps the first sequence number while the machine's own moves
    // on. The test compares against it instead of assuming a fixed start.
    const auto start = machine.talk();
    // Ten more than the 160 of one packet, so each call completes one packet and leaves a growing
    // rest: 10, then 20, then 30 samples.
    const std::vector<std::int16_t> samples(170, 500);
    std::vector<std::uint8_t> frames;
    machine.talkAudio(samples, kStart, frames);
    EXPECT_TRUE(frames.empty()); // no back channel yet
    // The packet was made and numbered but not handed out. The cast lets the comparison hold when
    // the number wraps past 65535.
    EXPECT_EQ(machine.talk().rtpSeq, std::uint16_t(start.rtpSeq + 1));
    EXPECT_EQ(machine.talk().pending.size(), 10u);

    machine.talk().backChannel = 2;
    machine.talk().backPT = 8;
    machine.talk().backFormat = TalkFormat{TalkFormat::Kind::pcma, 8000};
    machine.talkAudio(samples, kStart + 10ms, frames);
    // The interleaved header, the RTP header, and one byte for each of 160 samples. The 20 samples
    // left over wait for the next call.
    ASSERT_EQ(frames.size(), 4u + 12 + 160);
    EXPECT_EQ(frames[1], 2);
    EXPECT_EQ(frames[5], 8); // no marker: the spurt goes on
    // The first packet, never sent, used the starting number, so this one carries the number after
    // it. The marker bit is clear for the same reason: it was due on the first packet.
    EXPECT_EQ(frames[6] << 8 | frames[7], std::uint16_t(start.rtpSeq + 1));

    RTSPSessionMachine::Output out;
    machine.connectionLost(RTSPError("Connection lost", true), out);
    // The packet from before the loss must go, or the check below would find it.
    frames.clear();
    machine.talkAudio(samples, kStart + 20ms, frames);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(machine.talk().rtpSeq, std::uint16_t(start.rtpSeq + 3));
}

// A video session whose description has a PCMA track, listened to on demand.
SessionPlay listenPlay(std::optional<ListenAudio::Codec> codec = ListenAudio::Codec::pcma)
{
    SessionPlay play = videoPlay();
    play.mediaChannel = 0;
    if (!codec) {
        // The track is there but in a format that can't be played, so there are no details and no
        // address to go with it.
        play.listen = {ListenOffer::unsupported, std::nullopt};
        return play;
    }
    // Only type, codec and rate are filled in. That is enough for PCMA; with latm the test below
    // expects that the decoder can't start.
    ListenAudio audio;
    audio.payloadType = 8;
    audio.codec = *codec;
    audio.rate = 8000;
    play.listen = {ListenOffer::supported, audio};
    play.listenURL = kPlayURL + "trackID=2";
    return play;
}

TEST(RTSPSessionMachineTest, AudioIsSetUpOnlyWhenSomeoneListens)
{
    const std::string setup = "SETUP " + kPlayURL + "trackID=2";
    const std::string play = "PLAY " + kPlayURL;
    const std::string keepAlive = "GET_PARAMETER " + kPlayURL;
    // Decoded from the same four bytes that audioFrame() sends, so every packet heard must give
    // exactly these samples.
    const auto samples = TalkFormat{TalkFormat::Kind::pcma, 8000}.decode(
        std::vector<std::uint8_t>{0xD5, 0xD5, 0x55, 0x55});
    struct Case {
        const char* name;
        SessionPlay play;
        std::function<std::string(const std::string& request)> answer;
        std::function<void(Session&)> gestures;
        // In order, including the keep-alive at 5 s.
        std::vector<std::string> requests;
        std::size_t heard;
        std::optional<std::string> failure; // of the listenFailed event
    };
    const auto ok = [](const std::string& request) {
        const auto cseq = std::stoi(*header(request, "CSeq"));
        // The SETUP answer assigns channels 2-3, which is why the audio below arrives on channel
        // 2.
        if (request.starts_with("SETUP")) {
            return answer(cseq, "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
        }
        return answer(cseq, "200 OK");
    };
    // Audio on channel 2 every 20 ms from 1 s to 3 s, whether set up or not (a server that
    // sends the track early must not be heard).
    const auto audio = [](Session& session, Clock::duration from, Clock::duration to) {
        // One second is 50 packets. The sequence number comes from the time, so it runs on without
        // a gap from one call to the next: 1 s gives 50 and 2 s gives 100.
        for (auto at = from; at < to; at += 20ms) {
            session.receive(at, audioFrame(static_cast<std::uint16_t>(at / 20ms), 0x11223344, 2));
        }
    };
    // With SETUP at 500 ms and answers after 50 ms each, the track plays from 600 ms, before the
    // first packet at 1 s, so 2 s of audio are heard as 100 packets. In the muted case 50 packets
    // are heard until 2 s and 25 from 3 s to 3.5 s, which makes 75.
    const std::vector<Case> cases = {
        {"no one listens: no audio SETUP, nothing heard",
         listenPlay(),
         ok,
         [&](Session& s) { audio(s, 1s, 3s); },
         {keepAlive},
         0,
         std::nullopt},
        {"listening sets the track up in the session, plays it, and hears it",
         listenPlay(),
         ok,
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 3s);
         },
         {setup, play, keepAlive},
         100,
         std::nullopt},
        {"a track set up with the video is heard at once, without a request of its own",
         [] {
             SessionPlay p = listenPlay();
             // Having a channel already is what makes SETUP and PLAY unnecessary.
             p.listenChannel = 2;
             return p;
         }(),
         ok,
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 3s);
         },
         {keepAlive},
         100,
         std::nullopt},
        {"muted: packets are dropped; listening again needs no second SETUP",
         listenPlay(),
         ok,
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 2s);
             // Muting sends nothing to the camera: the track stays set up, its packets still
             // arrive, and the machine drops them.
             s.listen(2s, false);
             audio(s, 2s, 3s);
             s.listen(3s, true);
             audio(s, 3s, 3500ms);
         },
         {setup, play, keepAlive},
         75,
         std::nullopt},
        {"an unsupported format says so once and sends nothing",
         listenPlay(std::nullopt),
         ok,
         [&](Session& s) {
             // Switching on twice must still give one listenFailed event, as the count below
             // allows no more.
             s.listen(500ms, true);
             s.listen(600ms, false);
             s.listen(700ms, true);
             audio(s, 1s, 3s);
         },
         {keepAlive},
         0,
         std::string(ListenAudio::kUnsupported)},
        {"a description without audio has nothing to listen to",
         videoPlay(),
         ok,
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 3s);
         },
         {keepAlive},
         0,
         "This camera sends no audio."},
        {"a decoder that cannot start is unsupported too",
         listenPlay(ListenAudio::Codec::latm),
         ok,
         [&](Session& s) { s.listen(500ms, true); },
         {keepAlive},
         0,
         std::string(ListenAudio::kUnsupported)},
        {"a refused SETUP leaves the video playing",
         listenPlay(),
         [&](const std::string& request) {
             if (request.starts_with("SETUP")) {
                 return answer(std::stoi(*header(request, "CSeq")), "461 Unsupported Transport");
             }
             return ok(request);
         },
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 3s);
         },
         {setup, keepAlive},
         0,
         "The camera refused to send its audio (RTSP status 461)."},
        {"a refused PLAY too",
         listenPlay(),
         [&](const std::string& request) {
             if (request.starts_with("PLAY")) {
                 return answer(std::stoi(*header(request, "CSeq")), "455 Method Not Valid");
             }
             return ok(request);
         },
         [&](Session& s) {
             s.listen(500ms, true);
             audio(s, 1s, 3s);
         },
         {setup, play, keepAlive},
         0,
         "The camera refused to send its audio (RTSP status 455)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.play);
        session.answering = c.answer;
        c.gestures(session);
        // Late enough for the keep-alive at 5 s and too early for the one at 10 s, so each list of
        // requests ends with exactly one. It also shows that a refused track leaves the
        // keep-alives running.
        session.runUntil(6s);
        EXPECT_FALSE(session.ended());
        EXPECT_EQ(session.requests(), c.requests);
        EXPECT_EQ(countKind(session.events(), Kind::heard), c.heard);
        for (const auto& event : session.events()) {
            if (event.kind != Kind::heard) continue;
            EXPECT_EQ(event.samples, samples);
            EXPECT_EQ(event.rate, 8000);
        }
        EXPECT_EQ(countKind(session.events(), Kind::listenFailed), c.failure ? 1u : 0u);
        for (const auto& event : session.events()) {
            if (event.kind == Kind::listenFailed) {
                EXPECT_EQ(event.error->message, *c.failure);
            }
        }
    }
}

TEST(RTSPSessionMachineTest, ARefusalToAddTheTrackToTheRunningSessionAsksForANewSession)
{
    // A new session is asked for only where the SETUP was refused because of the running session's
    // state or its aggregate control. A transport or permission refusal would not be cured by it,
    // and the same 455 in answer to PLAY doesn't count either.
    const struct {
        const char* refused; // request
        const char* status;
        bool newSession;
    } cases[] = {
        {"SETUP", "455 Method Not Valid in This State", true},
        {"SETUP", "459 Aggregate Operation Not Allowed", true},
        {"SETUP", "460 Only Aggregate Operation Allowed", true},
        {"SETUP", "461 Unsupported Transport", false},
        {"SETUP", "403 Forbidden", false},
        {"PLAY", "455 Method Not Valid in This State", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + " " + c.status);
        Session session(listenPlay());
        session.answering = [&](const std::string& request) {
            const auto cseq = std::stoi(*header(request, "CSeq"));
            // Checked before the general SETUP answer, so that in the PLAY case the SETUP is
            // accepted and the PLAY is reached at all.
            if (request.starts_with(c.refused)) return answer(cseq, c.status);
            if (request.starts_with("SETUP")) {
                return answer(cseq, "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
            }
            return answer(cseq, "200 OK");
        };
        session.listen(500ms, true);
        session.runUntil(2s);
        // The machine only marks the event; it doesn't end the session that is still playing the
        // video.
        EXPECT_FALSE(session.ended());
        const auto failed =
            std::find_if(session.events().begin(), session.events().end(),
                         [](const auto& e) { return e.kind == Kind::listenFailed; });
        ASSERT_NE(failed, session.events().end());
        EXPECT_EQ(failed->newSession, c.newSession);
    }
}

// Cameras renew their nonce while the video plays; the audio SETUP refused with a fresh one
// goes again with it, once.
TEST(RTSPSessionMachineTest, AudioSetUpAnswersAFreshChallengeOnce)
{
    const std::string first = "Digest realm=\"AXIS_ACCC8E000000\", nonce=\"first\"";
    const std::string second =
        "WWW-Authenticate: Digest realm=\"AXIS_ACCC8E000000\", nonce=\"second\"\r\n";
    for (const bool refuseAlways : {false, true}) {
        SCOPED_TRACE(refuseAlways ? "refused for good" : "refused once");
        Session session(listenPlay(), "root", {}, first);
        int setups = 0;
        session.answering = [&](const std::string& request) {
            const auto cseq = std::stoi(*header(request, "CSeq"));
            // The count goes up with each SETUP, so the first is always refused and the second
            // only when the camera refuses for good.
            if (request.starts_with("SETUP") && (setups++ == 0 || refuseAlways)) {
                return answer(cseq, "401 Unauthorized", second);
            }
            if (request.starts_with("SETUP")) {
                return answer(cseq, "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
            }
            return answer(cseq, "200 OK");
        };
        session.listen(500ms, true);
        // SETUP goes out at 500 ms, its repeat at 550 ms and PLAY at 600 ms. Stopping at 1 s keeps
        // the first keep-alive out of the list.
        session.runUntil(1s);
        const auto requests = session.requests();
        const std::string setup = "SETUP " + kPlayURL + "trackID=2";
        // Refused for good, there is no third SETUP and no PLAY, only the one listenFailed event
        // checked below.
        const auto expected = refuseAlways
                                  ? std::vector<std::string>{setup, setup}
                                  : std::vector<std::string>{setup, setup, "PLAY " + kPlayURL};
        EXPECT_EQ(requests, expected);
        // The repeat carries the new nonce.
        std::vector<std::string> setupTexts;
        for (const auto& sent : session.sent()) {
            if (sent.bytes.starts_with("SETUP")) setupTexts.push_back(sent.bytes);
        }
        ASSERT_EQ(setupTexts.size(), 2u);
        EXPECT_NE(setupTexts[1].find("nonce=\"second\""), std::string::npos);
        EXPECT_EQ(countKind(session.events(), Kind::listenFailed), refuseAlways ? 1u : 0u);
        EXPECT_FALSE(session.ended());
    }
}

// The audio track's answers are not keep-alive answers: a refused SETUP does not move the
// keep-alive to OPTIONS, and a SETUP answered while a keep-alive is in flight leaves that
// keep-alive's answer to be judged.
TEST(RTSPSessionMachineTest, AudioAnswersLeaveTheKeepAliveAlone)
{
    // `answering` stays unset here, so nothing is answered until the test does it, and the
    // keep-alive of 5 s is still open when the SETUP goes out.
    Session session(listenPlay());
    session.runUntil(5s); // the keep-alive goes out, unanswered yet
    ASSERT_EQ(session.machine().state(), RTSPSessionMachine::State::keepAliveInFlight);
    session.listen(5100ms, true);
    // Read from the SETUP, the last message sent, so the refusal matches it by number and not the
    // older keep-alive.
    const auto setupCSeq = std::stoi(*header(session.sent().back().bytes, "CSeq"));
    session.receive(5200ms, answer(setupCSeq, "403 Forbidden"));
    // The machine must tell the two answers apart by CSeq: taking this one for the keep-alive's
    // would leave the waiting state here.
    EXPECT_EQ(session.machine().state(), RTSPSessionMachine::State::keepAliveInFlight);
    // Takes in the next keep-alive at 10 s. That it is still GET_PARAMETER shows that the 403
    // wasn't counted as a refused keep-alive, which would have switched it to OPTIONS.
    session.runUntil(11s);
    const std::vector<std::string> expected = {"GET_PARAMETER " + kPlayURL,
                                               "SETUP " + kPlayURL + "trackID=2",
                                               "GET_PARAMETER " + kPlayURL};
    EXPECT_EQ(session.requests(), expected);
}

} // namespace
} // namespace kestrin::streaming
