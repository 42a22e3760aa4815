// The session loop of RTSPClient against scripted cameras: events, the play loop's reading,
// keep-alives and the answers real firmware gives them, failures, and stopping from other
// threads (the tests named Stop/Concurrent run under ThreadSanitizer too).
#include "streaming/RTSPClient.h"

#include "base/RTSPError.h"
#include "support/Process.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"
#include "support/ScriptedCamera.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RTSPClient::Event::Kind;
using test::CameraLog;
using test::CameraScript;
using test::ScriptedPeer;
using test::requestLine;

// What a session reported, in order; shared with the handler so that it outlives the session.
class EventLog {
public:
    static RTSPClient::EventHandler handlerFor(const std::shared_ptr<EventLog>& log)
    {
        // The lambda holds its own reference to the log, so an event that arrives while the test
        // is already unwinding still finds a live object.
        return [log](const RTSPClient::Event& event) { log->add(event); };
    }

    void add(const RTSPClient::Event& event)
    {
        {
            // The lock ends with the inner block, before the notification. A waiter woken by it
            // can then take the mutex at once instead of blocking on the thread that woke it.
            std::lock_guard lock(m_lock);
            m_kinds.push_back(event.kind);
            if (event.kind == Kind::frame) m_frames.push_back(event.sample);
            // A later failure overwrites an earlier one here, so a test that cares about their
            // number has to count Kind::failed in the kinds instead.
            if (event.kind == Kind::failed) m_failure = event.error;
            if (event.kind == Kind::playing) m_codec = event.codec;
        }
        m_changed.notify_all();
    }

    // The condition runs with m_lock held, so it has to read the fields directly. Calling kinds()
    // or frames() in it would lock the same non-recursive mutex a second time. The result is false
    // if the condition still fails when the patience runs out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds patience = 10s)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, patience, done);
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds patience = 10s)
    {
        // Returns as soon as the count is reached, and more frames may follow. Tests that need an
        // exact number compare the size of frames() afterwards.
        return waitFor([&] { return m_frames.size() >= count; }, patience);
    }
    bool waitForKind(Kind kind, std::chrono::milliseconds patience = 10s)
    {
        return waitFor(
            [&] { return std::find(m_kinds.begin(), m_kinds.end(), kind) != m_kinds.end(); },
            patience);
    }

    // This and the getters below return copies taken under the lock, so a test can iterate over
    // them while the session thread goes on adding events.
    std::vector<Kind> kinds() const
    {
        std::lock_guard lock(m_lock);
        return m_kinds;
    }
    std::vector<std::shared_ptr<const Sample>> frames() const
    {
        std::lock_guard lock(m_lock);
        return m_frames;
    }
    std::optional<RTSPError> failure() const
    {
        std::lock_guard lock(m_lock);
        return m_failure;
    }
    std::optional<model::VideoCodec> codec() const
    {
        std::lock_guard lock(m_lock);
        return m_codec;
    }

private:
    mutable std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    std::vector<Kind> m_kinds;
    std::vector<std::shared_ptr<const Sample>> m_frames;
    std::optional<RTSPError> m_failure;
    std::optional<model::VideoCodec> m_codec;
};

// The kinds without the frames, which vary in number.
std::vector<Kind> withoutFrames(const std::vector<Kind>& kinds)
{
    std::vector<Kind> result;
    for (const auto kind : kinds) {
        if (kind != Kind::frame) result.push_back(kind);
    }
    return result;
}

// Ties a client to its log and ends the session when the test leaves its scope, also when a failed
// ASSERT returns early. Tests declare the camera before the session, so that the session is
// stopped while its camera still exists.
struct Session {
    std::shared_ptr<RTSPClient> client;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

    explicit Session(const std::string& url, const std::string& user = "",
                     const std::string& pass = "", RTSPClient::Timing timing = {})
        : client(std::make_shared<RTSPClient>(url, user, pass, timing))
    {
        // Set before any start(), which is left to the tests, so the connecting event cannot slip
        // past the log.
        client->setOnEvent(EventLog::handlerFor(log));
    }
    ~Session()
    {
        client->stop();
        // stop() only asks for the end; waiting for it keeps the session thread from running on
        // into the next test. The wait is bounded so that a hanging session does not hang the
        // whole run.
        client->waitUntilEnded(15s);
    }
};

// A short H.264 stream, encoded once: 320×240, a key frame every 10 pictures.
const test::EncodedStream& smallStream()
{
    // Declared before the stream because the encoding writes into it. Both are function statics,
    // so the first caller does the encoding and later tests share the result.
    static test::TemporaryFolder folder;
    static const test::EncodedStream stream = [] {
        test::StreamRecipe recipe;
        // The 30 pictures are the number that the tests wait for: a full run of this stream has to
        // yield 30 frame events.
        recipe.frames = 30;
        recipe.keyInterval = 10;
        recipe.mtu = 1200;
        recipe.pattern = "smpte";
        return test::encodeStream(recipe, folder.path());
    }();
    return stream;
}

std::vector<std::string> videoFrames(const test::EncodedStream& stream)
{
    // One entry per RTP packet, wrapped for channel 0. A picture may take several packets, so this
    // count is not the number of frames a session reports.
    std::vector<std::string> frames;
    for (const auto& packet : stream.packets) frames.push_back(test::interleaved(0, packet));
    return frames;
}

TEST(RTSPSessionTest, PlaysThroughRTCPStrayBytesAndOtherChannels)
{
    const auto& stream = smallStream();
    ASSERT_FALSE(stream.packets.empty());

    CameraScript script;
    // Reolink sends RTCP ahead of its PLAY answer; the response reader must step over it.
    script.beforePlayAnswer = test::rtcpFrame(1);
    // Puts something foreign behind packets 0, 5, 10 and so on, often in the middle of a picture.
    // The reader has to find the next interleaved frame after it without losing a byte of video.
    for (std::size_t i = 0; i < stream.packets.size(); ++i) {
        script.media.push_back(test::interleaved(0, stream.packets[i]));
        if (i % 5 == 0) {
            script.media.push_back(test::rtcpFrame(1));
            // A 12-byte RTP header (version 2, payload type 8, sequence number 1, source 1) with
            // two bytes of payload. It is a valid packet, so the channel number is what has to
            // keep it away from the video.
            const std::uint8_t audio[] = {0x80, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5, 0xD5};
            script.media.push_back(test::interleaved(2, audio));
            // Noise between frames, a lone "R" among it.
            script.media.push_back(std::string("\r\n\0xR\x01", 6));
        }
    }
    // Keeps the connection up after the last packet. A camera that closes makes the client report
    // a failure, as the "closed after PLAY" case further down shows, and the kinds checked below
    // have no room for one.
    script.keepOpen = 3s;
    auto cameraLog = std::make_shared<CameraLog>();
    ScriptedPeer peer(test::cameraScript(script, cameraLog));

    Session session(peer.url());
    session.client->start();
    ASSERT_TRUE(session.log->waitForFrames(30)) << session.log->frames().size();
    EXPECT_EQ(session.log->codec(), model::VideoCodec::h264);
    const auto frames = session.log->frames();
    // Exactly 30: fewer would mean that the noise cost a picture, more that something other than
    // video was taken for one.
    EXPECT_EQ(frames.size(), 30u);
    EXPECT_TRUE(frames.front()->isKey);
    ASSERT_TRUE(frames.front()->format);
    EXPECT_EQ(frames.front()->format->width(), 320);

    session.client->stop();
    EXPECT_TRUE(session.client->waitUntilEnded(2s));
    // A requested stop shows up as no event at all, neither as a failure nor as a kind of its own.
    EXPECT_EQ(withoutFrames(session.log->kinds()),
              (std::vector<Kind>{Kind::connecting, Kind::playing}));

    const auto requests = cameraLog->entries();
    // OPTIONS, DESCRIBE, SETUP and PLAY, which puts PLAY at index 3. A repeated request or an
    // early keep-alive would make it five.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].method(), "PLAY");
    EXPECT_EQ(requests[3].url(), peer.url() + "/");
    EXPECT_EQ(test::requestHeader(requests[3].head, "Range"), "npt=0.000-");
    EXPECT_EQ(test::requestHeader(requests[3].head, "Session"), "4711");
}

// Keep-alives with a 10-second session time-out (one every 5 s), four cameras at once.
TEST(RTSPSessionTest, KeepAlivesAndTheAnswersFirmwareGives)
{
    struct Case {
        const char* name;
        std::string publicMethods;
        // How the camera answers the first keep-alive (absent: 200 OK).
        std::function<std::optional<std::string>(const std::string&)> answer;
        std::vector<std::string> expected; // "METHOD url-suffix" of the requests after PLAY
        std::string expectedNonce;         // of the last keep-alive, when authenticated
    };
    const std::string digest = "Digest realm=\"AXIS_ACCC8E000000\", nonce=\"first\"";
    // Challenges a request without credentials, which teaches the client the first nonce during
    // the handshake. It then declares that nonce outdated when a GET_PARAMETER uses it. The repeat
    // with the second nonce falls through to nullopt and gets the script's ordinary answer.
    const auto axis = [digest](const std::string& request) -> std::optional<std::string> {
        const auto authorization = test::requestHeader(request, "Authorization");
        if (!authorization) return test::rtspAnswer(request, "401 Unauthorized",
                                                    "WWW-Authenticate: " + digest + "\r\n");
        if (request.starts_with("GET_PARAMETER") &&
            authorization->find("nonce=\"first\"") != std::string::npos) {
            return test::rtspAnswer(
                request, "401 Unauthorized",
                "WWW-Authenticate: Digest realm=\"AXIS_ACCC8E000000\", nonce=\"second\"\r\n");
        }
        return std::nullopt;
    };
    // A keep-alive answered with Basic only must not move a Digest session to Basic, which
    // would send the password in clear with every later request.
    const auto basicLater = [digest](const std::string& request) -> std::optional<std::string> {
        // The handshake runs on Digest just as for the Axis camera, so the session already has a
        // Digest challenge when the Basic one arrives.
        if (!test::requestHeader(request, "Authorization")) {
            return test::rtspAnswer(request, "401 Unauthorized",
                                    "WWW-Authenticate: " + digest + "\r\n");
        }
        if (!request.starts_with("GET_PARAMETER")) return std::nullopt;
        return test::rtspAnswer(request, "401 Unauthorized",
                                "WWW-Authenticate: Basic realm=\"AXIS_ACCC8E000000\"\r\n");
    };
    // Refuses GET_PARAMETER however often it is sent, so the client has to change the method, not
    // just repeat the request.
    const auto refuseGetParameter = [](const std::string& request) -> std::optional<std::string> {
        if (!request.starts_with("GET_PARAMETER")) return std::nullopt;
        return test::rtspAnswer(request, "454 Session Not Found");
    };
    std::vector<Case> cases = {
        {"GET_PARAMETER when listed", "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER", nullptr,
         {"GET_PARAMETER /"}, ""},
        {"OPTIONS otherwise", "OPTIONS, DESCRIBE, SETUP, PLAY", nullptr, {"OPTIONS "}, ""},
        {"refused GET_PARAMETER falls back to OPTIONS at once", "OPTIONS, PLAY, GET_PARAMETER",
         refuseGetParameter, {"GET_PARAMETER /", "OPTIONS "}, ""},
        {"Axis: a new nonce on a keep-alive is adopted", "OPTIONS, PLAY, GET_PARAMETER", axis,
         {"GET_PARAMETER /", "GET_PARAMETER /"}, "second"},
        {"a Basic challenge after Digest is not taken", "OPTIONS, PLAY, GET_PARAMETER",
         basicLater, {"GET_PARAMETER /"}, "first"},
    };

    // Members are destroyed in reverse order: the session ends first, then its camera goes, then
    // the log.
    struct Running {
        std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
        std::unique_ptr<ScriptedPeer> peer;
        std::unique_ptr<Session> session;
    };
    std::vector<Running> running(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CameraScript script;
        script.publicMethods = cases[i].publicMethods;
        // A time-out of 10 s puts the first keep-alive at about 5 s and would put the next regular
        // one at about 10 s.
        script.session = "4711;timeout=10";
        script.answer = cases[i].answer;
        // Longer than the 7 s sleep below, so the camera does not hang up before the test stops
        // the client.
        script.keepOpen = 7500ms;
        script.pump = true;
        running[i].peer = std::make_unique<ScriptedPeer>(test::cameraScript(script, running[i].log));
        // All cases get credentials. They appear in requests only where the camera asks for them,
        // which is why the cases without a challenge expect no nonce.
        running[i].session = std::make_unique<Session>(running[i].peer->url(), "root", "pass");
        running[i].session->client->start();
    }
    // One wait serves all five sessions, which run side by side. At 7 s the keep-alive due at 5 s
    // and its immediate repeat are done, and the one due at 10 s is still far off, so the expected
    // lists hold a single round.
    std::this_thread::sleep_for(7s);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto& run = running[i];
        run.session->client->stop();
        EXPECT_TRUE(run.session->client->waitUntilEnded(2s));
        // A refused keep-alive must not end a session whose video still flows.
        EXPECT_EQ(run.session->log->failure(), std::nullopt);

        const auto playing = run.log->playingSince();
        ASSERT_TRUE(playing);
        std::vector<std::string> after;
        std::vector<CameraLog::Entry> keepAlives;
        for (const auto& entry : run.log->entries()) {
            // Leaves out the handshake, including its repeats after a 401, so that what remains
            // are the requests sent after PLAY.
            if (entry.time < *playing) continue;
            keepAlives.push_back(entry);
            const auto url = entry.url();
            const auto base = run.peer->url();
            // Cuts the camera's own address off the URL, as its port differs from run to run. A
            // URL equal to the base leaves an empty suffix ("OPTIONS "), one with a slash behind
            // it leaves "/". The min() keeps substr from throwing when the URL is shorter than the
            // base.
            after.push_back(entry.method() + " " + url.substr(std::min(url.size(), base.size())));
        }
        EXPECT_EQ(after, c.expected);
        // The comparison above has already recorded the failure; front() and back() below need at
        // least one entry.
        if (keepAlives.empty()) continue;
        // The first one about half the time-out after PLAY; a repeat at once after its refusal.
        const auto first = std::chrono::duration<double>(keepAlives.front().time - *playing);
        EXPECT_GT(first.count(), 4.9);
        EXPECT_LT(first.count(), 6.5);
        if (keepAlives.size() > 1) {
            // In the cases with two entries the second is the answer to a refusal. Had it waited
            // for the next regular keep-alive, it would have come about 5 s later.
            EXPECT_LT(keepAlives[1].time - keepAlives[0].time, 1s);
        }
        for (const auto& entry : keepAlives) {
            EXPECT_EQ(test::requestHeader(entry.head, "Session"), "4711") << entry.head;
        }
        // Goes through the handshake as well as the keep-alives: the password must not go out as
        // Basic in any request of the session.
        for (const auto& entry : run.log->entries()) {
            EXPECT_FALSE(
                test::requestHeader(entry.head, "Authorization").value_or("").starts_with("Basic"))
                << entry.head;
        }
        if (!c.expectedNonce.empty()) {
            // The last keep-alive tells whether a new challenge was adopted: "second" for the Axis
            // camera, still "first" where the camera offered Basic.
            const auto authorization = test::requestHeader(keepAlives.back().head, "Authorization");
            ASSERT_TRUE(authorization);
            EXPECT_NE(authorization->find("nonce=\"" + c.expectedNonce + "\""), std::string::npos)
                << *authorization;
        }
    }
}

// Cameras pause for seconds (an I-frame interval change, load): the session keeps them alive
// from a timer meanwhile and gives up only at the read time-out. The durations are scaled down.
TEST(RTSPSessionTest, PausesAreKeptAliveUntilTheReadTimeOut)
{
    const auto frames = videoFrames(smallStream());
    const auto half = frames.size() / 2;
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        bool ends; // with "No data from the camera (timeout)"
    };
    const Case cases[] = {
        {"pause shorter than the read time-out", 1200ms, false},
        {"silence past it", 4s, true},
    };
    RTSPClient::Timing timing;
    // Lies between the two pauses: 1.2 s of silence has to be survived, 4 s has to end the session
    // after about 2 s.
    timing.readTimeout = 2s;
    // The session time-out of 0.6 s asks for a keep-alive every 0.3 s, and this lower bound has to
    // let such a short interval through.
    timing.shortestKeepAlive = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraScript script;
        script.session = "4711;timeout=0.6"; // a keep-alive every 300 ms
        std::string first, second;
        // Joins the packets into two blocks because the script's pace applies between media
        // entries. The stream thus has one gap in its middle and none between single packets.
        for (std::size_t i = 0; i < frames.size(); ++i) (i < half ? first : second) += frames[i];
        script.media = {first, second};
        script.pace = c.pause;
        script.keepOpen = 500ms;
        auto cameraLog = std::make_shared<CameraLog>();
        ScriptedPeer peer(test::cameraScript(script, cameraLog));
        Session session(peer.url(), "", "", timing);
        session.client->start();
        if (c.ends) {
            // The read time-out fires about 2 s into the 4 s gap, so 5 s leaves room for the
            // handshake and a slow machine.
            ASSERT_TRUE(session.log->waitForKind(Kind::failed, 5s));
            const auto failure = session.log->failure();
            EXPECT_EQ(failure->message, "No data from the camera (timeout)");
            EXPECT_TRUE(failure->retryable);
            EXPECT_EQ(withoutFrames(session.log->kinds()),
                      (std::vector<Kind>{Kind::connecting, Kind::playing, Kind::failed}));
            // The checks below are about a session that survives its pause.
            continue;
        }
        // All 30 frames means that the second half was decoded too: the pause and the keep-alive
        // answers arriving in it cost no picture.
        ASSERT_TRUE(session.log->waitForFrames(30, 5s)) << session.log->frames().size();
        EXPECT_EQ(session.log->failure(), std::nullopt);
        // Keep-alives went out during the pause, not only once data flowed again.
        const auto playing = cameraLog->playingSince();
        ASSERT_TRUE(playing);
        int duringPause = 0;
        for (const auto& entry : cameraLog->entries()) {
            const auto at = entry.time - *playing;
            // The lower bound leaves out anything sent right after PLAY, the upper one anything
            // sent once the second block was due. With a keep-alive every 300 ms, those at 300,
            // 600 and 900 ms fall inside; asking for two allows for a late timer.
            if (entry.method() == "GET_PARAMETER" && at > 200ms && at < c.pause) ++duringPause;
        }
        EXPECT_GE(duringPause, 2);
    }
}

// Recorders multiplex a second stream onto the connection and cameras repeat packets under a
// new SSRC after a restart; packets of another source or payload type must not reach the
// sequence check.
TEST(RTSPSessionTest, PacketsOfOtherSourcesAndPayloadTypesCostNoFrames)
{
    const auto& stream = smallStream();
    CameraScript script;
    for (const auto& packet : stream.packets) {
        script.media.push_back(test::interleaved(0, packet));
        // The top bit of the second byte is the RTP marker, set on the last packet of a picture.
        // The strays therefore go between pictures, not inside one.
        if ((packet[1] & 0x80) == 0) continue;
        // After each picture: the same packet from another source, and one of another
        // payload type from ours.
        auto foreign = packet;
        // Bytes 8 to 11 hold the SSRC, so flipping the first of them is enough to make this
        // another source.
        foreign[8] ^= 0xFF;
        // Moves the low byte of the sequence number by 100, wrapping at 256. If the packet got as
        // far as the sequence check, the jump would look like lost packets and the pictures after
        // it would suffer.
        foreign[3] = static_cast<std::uint8_t>(foreign[3] + 100);
        script.media.push_back(test::interleaved(0, foreign));
        auto otherType = packet;
        // Keeps the marker bit and changes the payload type to 97, while the SSRC stays that of
        // the video. This packet has to be told apart by its type alone.
        otherType[1] = 0x80 | 97;
        otherType[3] = static_cast<std::uint8_t>(otherType[3] + 50);
        script.media.push_back(test::interleaved(0, otherType));
    }
    script.keepOpen = 2s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    Session session(peer.url());
    session.client->start();
    ASSERT_TRUE(session.log->waitForKind(Kind::playing, 5s));
    // The result is not checked here because the comparison below shows the number that did
    // arrive. It also catches extra frames made from the strays.
    session.log->waitForFrames(30, 3s);
    EXPECT_EQ(session.log->frames().size(), 30u);
}

// Servers that probe their clients mid-stream end sessions that do not answer.
TEST(RTSPSessionTest, AnswersTheServersOwnRequests)
{
    const auto frames = videoFrames(smallStream());
    CameraScript script;
    script.media = frames;
    // The positions count entries already inserted, and the insertions go from front to back, so
    // an earlier request is not moved by a later one. The last position, 25, exists because 30
    // pictures make at least 30 packets.
    script.media.insert(script.media.begin() + 5,
                        "OPTIONS * RTSP/1.0\r\nCSeq: 71\r\nSession: 4711\r\n\r\n");
    // The body "position" is 8 bytes long, as Content-Length says. The client has to read past it
    // to find the next packet of video.
    script.media.insert(script.media.begin() + 10,
                        "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 72\r\n"
                        "Content-Length: 8\r\n\r\nposition");
    script.media.insert(script.media.begin() + 15,
                        "ANNOUNCE rtsp://cam/ RTSP/1.0\r\nCSeq: 73\r\n\r\n");
    // Vendor methods too: some cameras stall when a notification of theirs goes unanswered.
    script.media.insert(script.media.begin() + 20,
                        "X-NOTIFY rtsp://cam/ RTSP/1.0\r\nCSeq: 74\r\n\r\n");
    // The 9-byte body counts its newline. It has to be consumed even though the method itself is
    // refused, or the rest of it would be left in the stream.
    script.media.insert(script.media.begin() + 25,
                        "SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 75\r\n"
                        "Content-Length: 9\r\n\r\nbarparam\n");
    script.keepOpen = 1500ms;
    // The client's answers arrive like requests; the camera says nothing to them.
    script.answer = [](const std::string& head) -> std::optional<std::string> {
        // Without this the script would treat an answer of the client as one more request. An
        // empty answer means silence, whereas nullopt asks for the script's ordinary answer.
        if (head.starts_with("RTSP/")) return "";
        return std::nullopt;
    };
    auto cameraLog = std::make_shared<CameraLog>();
    ScriptedPeer peer(test::cameraScript(script, cameraLog));
    Session session(peer.url());
    session.client->start();
    ASSERT_TRUE(session.log->waitForFrames(30, 5s)) << session.log->frames().size();
    // The 30th frame can be reported before the camera has logged the client's last answer, so the
    // log gets a moment to catch up.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> answers;
    for (const auto& entry : cameraLog->entries()) {
        if (!entry.head.starts_with("RTSP/")) continue;
        // For an answer, the first line is its status line. Joined with CSeq it shows both the
        // verdict and which request it belongs to, for example "RTSP/1.0 200 OK / 71".
        answers.push_back(requestLine(entry.head) + " / " +
                          test::requestHeader(entry.head, "CSeq").value_or("-"));
        // The answers carry the session even where the request did not: of the five requests, only
        // the OPTIONS names it.
        EXPECT_EQ(test::requestHeader(entry.head, "Session"), "4711");
    }
    // The order counts as well: the answers leave in the order in which the requests arrived.
    // OPTIONS and GET_PARAMETER are accepted; the other three get 501, which is still an answer.
    EXPECT_EQ(answers, (std::vector<std::string>{"RTSP/1.0 200 OK / 71", "RTSP/1.0 200 OK / 72",
                                                 "RTSP/1.0 501 Not Implemented / 73",
                                                 "RTSP/1.0 501 Not Implemented / 74",
                                                 "RTSP/1.0 501 Not Implemented / 75"}));
    EXPECT_EQ(session.log->failure(), std::nullopt);
}

// Some recorders drop sessions that never send RTCP: a receiver report about the video's
// source goes to its RTCP channel at a steady interval (scaled down here).
TEST(RTSPSessionTest, SendsReceiverReportsAtTheInterval)
{
    const auto& stream = smallStream();
    CameraScript script;
    // Video on channel 4 and RTCP on channel 5, away from the usual 0 and 1. A client that ignored
    // the camera's choice would find no video and send its reports to the wrong channel.
    script.transport = "RTP/AVP/TCP;unicast;interleaved=4-5";
    for (const auto& packet : stream.packets) script.media.push_back(test::interleaved(4, packet));
    script.keepOpen = 1500ms;
    auto cameraLog = std::make_shared<CameraLog>();
    ScriptedPeer peer(test::cameraScript(script, cameraLog));
    RTSPClient::Timing timing;
    timing.receiverReportInterval = 300ms;
    Session session(peer.url(), "", "", timing);
    session.client->start();
    ASSERT_TRUE(session.log->waitForFrames(30, 5s));
    // Covers four intervals of 300 ms. The test asks for three reports, which leaves one to spare
    // for a slow start.
    std::this_thread::sleep_for(1200ms);
    session.client->stop();

    // Reads four bytes in network order: 00 00 01 02 gives 258. The cast matters because char may
    // be signed, and a byte such as 0xFF would otherwise set all the higher bits.
    const auto read32 = [](const std::string& bytes, std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
        return value;
    };
    const auto& last = stream.packets.back();
    // What the reports must say is taken from the last packet sent: its SSRC from bytes 8 to 11,
    // its sequence number from bytes 2 and 3.
    const std::uint32_t sourceSSRC = std::uint32_t(last[8]) << 24 | std::uint32_t(last[9]) << 16 |
                                     std::uint32_t(last[10]) << 8 | last[11];
    const std::uint16_t lastSequence = std::uint16_t(last[2] << 8 | last[3]);
    const auto frames = cameraLog->frames();
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& report = frames[i].packet;
        EXPECT_EQ(frames[i].channel, 5);
        // An RTCP header with the sender's SSRC takes 8 bytes and one report block 24.
        ASSERT_EQ(report.size(), 32u);
        EXPECT_EQ(static_cast<std::uint8_t>(report[0]), 0x81); // version 2, one report block
        EXPECT_EQ(static_cast<std::uint8_t>(report[1]), 201);  // receiver report
        // The report block starts at byte 8 with the SSRC it reports on, which has to be the
        // camera's and not the client's own.
        EXPECT_EQ(read32(report, 8), sourceSSRC);
        // The field holds the highest sequence number received, with a count of its wraps in the
        // upper half, which the mask removes. The stream is sent without a pace, so even the first
        // report, 300 ms in, is expected to name the last packet.
        EXPECT_EQ(read32(report, 16) & 0xFFFF, lastSequence);
        if (i > 0) {
            const auto gap = frames[i].time - frames[i - 1].time;
            // Wide bounds around 300 ms: they catch reports sent in bursts and skipped intervals,
            // but tolerate ordinary scheduling delays.
            EXPECT_GT(gap, 200ms);
            EXPECT_LT(gap, 600ms);
        }
    }
}

// A keep-alive answer trickled a byte at a time would keep the session from reading video for
// ever; it ends the session at the exchange limit instead.
TEST(RTSPSessionTest, TrickledKeepAliveAnswerEndsAtTheExchangeLimit)
{
    CameraScript script;
    // Stops in the middle of a header line, so the answer stays incomplete however many bytes
    // follow.
    script.media = {"RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: "};
    // Adds 199 entries of one byte each. At 25 ms apiece they last almost 5 s, longer than the 3 s
    // in which the failure is expected, so the camera is still sending when the session gives up.
    script.media.resize(200, "x");
    script.pace = 25ms;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    // Sets the first member of Timing and leaves the others at their defaults. Bytes arrive every
    // 25 ms, so a limit on each single read would not fire; 300 ms for the whole exchange does.
    Session session(peer.url(), "", "", RTSPClient::Timing{300ms});
    session.client->start();
    ASSERT_TRUE(session.log->waitForKind(Kind::playing, 5s));
    ASSERT_TRUE(session.log->waitForKind(Kind::failed, 3s));
    const auto failure = session.log->failure();
    EXPECT_EQ(failure->message, "No complete answer from the camera (timeout)");
    EXPECT_TRUE(failure->retryable);
    EXPECT_EQ(session.log->kinds(),
              (std::vector<Kind>{Kind::connecting, Kind::playing, Kind::failed}));
}

// A made-up 16384×8192 stream with 16 reference frames and tiny skip frames drove a probe
// past 4.5 GiB; a format beyond the codec's levels now ends the session before any frame of
// it reaches a decoder.
TEST(RTSPSessionTest, PicturesBeyondTheCodecLevelsEndTheSession)
{
    struct Case {
        unsigned width; // macroblocks
        unsigned height;
        unsigned references;
        const char* message;
    };
    // A macroblock is 16 pixels wide and high, so 512 × 272 of them make the 8192×4352 of the
    // second message. That size alone would pass; it is the 16 reference frames that do not fit
    // with it. The third case is 16384 pixels in both directions.
    const Case cases[] = {
        {1024, 512, 16,
         "The stream's pictures (16384\u00D78192) are larger than H.264 allows \u2013 lower "
         "the camera's resolution"},
        {512, 272, 16,
         "The stream declares 16 reference frames at 8192\u00D74352, more than H.264 can hold "
         "\u2013 lower the camera's resolution"},
        // So large that the parameter sets cannot even be read: said as such, not as a stream
        // that never sent them.
        {1024, 1024, 1,
         "The stream's parameter sets can't be read, or describe pictures larger than H.264 "
         "allows \u2013 lower the camera's resolution"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CameraScript script;
        // The loop refers to a data member of the returned temporary, which keeps the whole
        // temporary alive until the loop is done.
        for (const auto& packet : test::madeUpH264(c.width, c.height, c.references).packets) {
            script.media.push_back(test::interleaved(0, packet));
        }
        script.keepOpen = 3s;
        ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
        Session session(peer.url());
        session.client->start();
        ASSERT_TRUE(session.log->waitForKind(Kind::failed, 5s));
        EXPECT_EQ(session.log->failure()->message, c.message);
        // Trying again would bring the same stream, so the failure is final until somebody changes
        // the camera's settings.
        EXPECT_FALSE(session.log->failure()->retryable);
        // Nothing may be handed out before the check: the consumer of a frame would be the one to
        // allocate the huge pictures.
        EXPECT_TRUE(session.log->frames().empty());
    }
}

TEST(RTSPSessionTest, FailuresAreReportedOnce)
{
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const std::string&)> answer;
        std::string user;
        std::string message;
        bool retryable;
        std::vector<std::string> methods; // what the camera received
    };
    // Refuses requests with credentials as well. The client sends OPTIONS without them, answers
    // the challenge once and then gives up, hence two OPTIONS in the log and no endless exchange.
    const auto unauthorized = [](const std::string& request) -> std::optional<std::string> {
        return test::rtspAnswer(request, "401 Unauthorized",
                                "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    };
    // A missing OPTIONS must not end the session, since the client can go on without the list of
    // methods. The 404 for DESCRIBE does end it, and its message has to be the one reported.
    const auto optionsMissing = [](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("OPTIONS")) return test::rtspAnswer(request, "501 Not Implemented");
        if (request.starts_with("DESCRIBE")) return test::rtspAnswer(request, "404 Not Found");
        return std::nullopt;
    };
    // Leaves the whole handshake to the script. With no media and no keepOpen set, the connection
    // ends soon after PLAY.
    const auto closesAfterPlay = [](const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    };
    const Case cases[] = {
        {"OPTIONS refused twice", unauthorized, "admin", "Wrong username or password", false,
         {"OPTIONS", "OPTIONS"}},
        {"OPTIONS 501 is passed over", optionsMissing, "",
         "Stream not found (404) \u2013 check the brand and channel number", false,
         {"OPTIONS", "DESCRIBE"}},
        {"closed after PLAY", closesAfterPlay, "", "The camera closed the connection", true,
         {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraScript script;
        script.answer = c.answer;
        auto cameraLog = std::make_shared<CameraLog>();
        ScriptedPeer peer(test::cameraScript(script, cameraLog));
        Session session(peer.url(), c.user, "secret");
        session.client->start();
        // Waits for the end of the session and not just for the failed event, so a second failure
        // reported during the shutdown would be counted below.
        ASSERT_TRUE(session.client->waitUntilEnded(10s));
        const auto kinds = session.log->kinds();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.front(), Kind::connecting);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::failed), 1);
        const auto failure = session.log->failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(failure->retryable, c.retryable);
        std::vector<std::string> methods;
        for (const auto& entry : cameraLog->entries()) methods.push_back(entry.method());
        EXPECT_EQ(methods, c.methods);
    }

    // No address at all, and a port nobody listens on.
    const int closedPort = test::unusedLoopbackPort();
    const struct {
        std::string url;
        std::string message;
        bool retryable;
    } unreachable[] = {
        {"", "Missing camera address", false},
        {"rtsp://127.0.0.1:" + std::to_string(closedPort) + "/x",
         "127.0.0.1 refused the connection on port " + std::to_string(closedPort) +
             " \u2013 check the RTSP port",
         true},
    };
    for (const auto& c : unreachable) {
        SCOPED_TRACE(c.url);
        Session session(c.url);
        session.client->start();
        ASSERT_TRUE(session.client->waitUntilEnded(10s));
        // Even the empty address, which leads to no connection, reports connecting first. A
        // handler can therefore rely on a failure having a connecting event before it.
        EXPECT_EQ(session.log->kinds(), (std::vector<Kind>{Kind::connecting, Kind::failed}));
        ASSERT_TRUE(session.log->failure());
        EXPECT_EQ(session.log->failure()->message, c.message);
        EXPECT_EQ(session.log->failure()->retryable, c.retryable);
    }
}

// A listener whose accept queue is full: a further connect waits in the SYN stage until the
// queue is served.
class FullListener {
public:
    FullListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, which lets the system pick a free one.
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 0);
        socklen_t length = sizeof address;
        // Overwrites the address with the one really bound. The filler's connect below needs the
        // port in it.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Fills the queue (Linux admits backlog + 1 finished handshakes).
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes this handshake without an accept(), so the call returns and its
        // connection stays in the queue, taking the one place there is.
        connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~FullListener()
    {
        for (const int fd : m_accepted) close(fd);
        close(m_filler);
        close(m_fd);
    }
    int port() const { return m_port; }
    // Accepts what is queued, waiting up to `patience` for each of `count` connections.
    std::vector<int> accept(int count, std::chrono::milliseconds patience)
    {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            pollfd entry{m_fd, POLLIN, 0};
            // Polls first because accept4 on this blocking socket would wait without limit. A
            // time-out or an error ends the loop early, and the caller sees it in the number of
            // descriptors returned.
            if (poll(&entry, 1, static_cast<int>(patience.count())) != 1) break;
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
            // The listener keeps ownership and closes the descriptors in its destructor; callers
            // may use them but must not close them.
            m_accepted.push_back(fd);
        }
        return fds;
    }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

TEST(RTSPSessionTest, StopDuringConnectWaitSendsNothing)
{
    FullListener listener;
    Session session("rtsp://127.0.0.1:" + std::to_string(listener.port()) + "/live");
    session.client->start();
    ASSERT_TRUE(session.log->waitForKind(Kind::connecting));
    std::this_thread::sleep_for(300ms); // the SYN is now waiting
    session.client->stop();

    // Serving the queue lets the client's retried SYN complete its connect.
    const auto accepted = listener.accept(2, 5s);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_TRUE(session.client->waitUntilEnded(5s));
    // The client's connection closes without a single byte.
    pollfd entry{accepted[1], POLLIN, 0};
    // Readable means either data or the end of the connection. Bounding the wait here keeps the
    // recv below from blocking if the client left its connection open.
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    char byte = 0;
    // Zero is an orderly end with nothing before it; a request sent after the stop would return 1
    // here.
    EXPECT_EQ(recv(accepted[1], &byte, 1, 0), 0);
    // The stop came before the connection did, so the late success is reported neither as playing
    // nor as a failure.
    EXPECT_EQ(session.log->kinds(), (std::vector<Kind>{Kind::connecting}));
}

TEST(RTSPSessionTest, StopDuringBlockedReadEndsAtOnceWithoutFailure)
{
    CameraScript script;
    // There is no media, so after PLAY the client waits on a silent connection. The camera holds
    // it for 10 s, far longer than the 1 s allowed below, so what ends the read in time has to be
    // the stop.
    script.keepOpen = 10s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    Session session(peer.url());
    session.client->start();
    ASSERT_TRUE(session.log->waitForKind(Kind::playing));
    std::this_thread::sleep_for(200ms); // blocked in its read of the silent stream
    session.client->stop();
    EXPECT_TRUE(session.client->waitUntilEnded(1s));
    EXPECT_EQ(session.log->kinds(), (std::vector<Kind>{Kind::connecting, Kind::playing}));
}

TEST(RTSPSessionTest, StopTwiceAndBeforeStart)
{
    {
        // Never started: nothing to wait for, stopping is harmless.
        RTSPClient client("rtsp://127.0.0.1:9/x", "", "");
        client.stop();
        client.stop();
        // With a patience of zero this shows that a client that was not started counts as ended
        // straight away.
        EXPECT_TRUE(client.waitUntilEnded(0ms));
    }
    CameraScript script;
    auto cameraLog = std::make_shared<CameraLog>();
    ScriptedPeer peer(test::cameraScript(script, cameraLog));
    Session session(peer.url());
    // A stop before the start is remembered: both start() calls after it come to nothing, with no
    // event reported and no request sent to the camera.
    session.client->stop();
    session.client->stop();
    session.client->start();
    session.client->start(); // a client starts once
    EXPECT_TRUE(session.client->waitUntilEnded(10s));
    session.client->stop();
    EXPECT_TRUE(session.log->kinds().empty());
    peer.finish();
    EXPECT_TRUE(cameraLog->entries().empty());
}

// Clients stopped and let go from other threads while frames flow, each thread holding the
// last reference to its client; the session threads then destroy them.
TEST(RTSPSessionTest, ConcurrentStopFromOtherThreadsWhileFramesFlow)
{
    // Encodes the stream, if no test has done so yet, before the clients start, so that the
    // encoding does not eat into their running time.
    const auto& stream = smallStream();
    ASSERT_FALSE(stream.packets.empty());
    constexpr int kClients = 3;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::shared_ptr<EventLog>> logs;
    std::vector<std::shared_ptr<RTSPClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        CameraScript script;
        // The stream again and again; each round starts with a key frame.
        for (int round = 0; round < 20; ++round) {
            for (const auto& frame : videoFrames(stream)) script.media.push_back(frame);
        }
        script.pace = 1ms;
        peers.push_back(std::make_unique<ScriptedPeer>(
            test::cameraScript(script, std::make_shared<CameraLog>())));
        logs.push_back(std::make_shared<EventLog>());
        // Plain clients and not Session objects, whose member would hold a further reference and
        // whose destructor would wait for the end. Here the last reference has to be dropped while
        // the session is running.
        clients.push_back(std::make_shared<RTSPClient>(peers.back()->url(), "", ""));
        clients.back()->setOnEvent(EventLog::handlerFor(logs.back()));
        clients.back()->start();
    }
    // Makes sure that all three sessions are past their handshake, so the stops meet the play loop
    // and not the connecting stage.
    for (const auto& log : logs) ASSERT_TRUE(log->waitForFrames(5));

    // Taken before the clients are moved into the threads. Weak references let the test see the
    // destruction without delaying it.
    std::vector<std::weak_ptr<RTSPClient>> watched(clients.begin(), clients.end());
    std::vector<std::thread> stoppers;
    for (auto& client : clients) {
        // The move leaves the thread as the owner, and mutable is needed for the reset() inside.
        // Copying the pointer would leave a second reference in the vector until it is cleared.
        stoppers.emplace_back([client = std::move(client)]() mutable {
            client->stop();
            client->stop();
            client.reset();
        });
    }
    // Holds nothing but emptied pointers by now; the clients themselves belong to the threads.
    clients.clear();
    for (auto& stopper : stoppers) stopper.join();

    // Each client goes away once its session thread has ended.
    const auto deadline = Clock::now() + 5s;
    for (const auto& client : watched) {
        while (!client.expired() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(client.expired());
    }
    // The logs outlive the clients because the test holds references of its own. Once a client is
    // gone its session can add no more events, so these lists are final.
    for (const auto& log : logs) {
        EXPECT_EQ(log->failure(), std::nullopt);
        EXPECT_EQ(withoutFrames(log->kinds()),
                  (std::vector<Kind>{Kind::connecting, Kind::playing}));
    }
}

TEST(RTSPSessionTest, ThreadIsNamedAfterTheHost)
{
    CameraScript script;
    script.keepOpen = 5s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    auto client = std::make_shared<RTSPClient>(peer.url(), "", "");
    std::mutex lock;
    std::string name;
    // Captures the test's locals by reference, unlike EventLog's handler. The wait for the
    // session's end below is what guarantees that no event touches them after they are gone.
    client->setOnEvent([&](const RTSPClient::Event& event) {
        // The event is delivered on the session thread, so the name can be asked for from inside.
        // Taking it at the first event also shows that the thread is named before it connects.
        if (event.kind != Kind::connecting) return;
        // Linux limits a thread name to 15 characters and a terminator, so 32 bytes are plenty.
        // The name expected below has 14 characters and fits uncut.
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        std::lock_guard guard(lock);
        name = buffer;
    });
    client->start();
    // Leaves time for the first event. A stop that came too early could keep the session from
    // reporting connecting, and the name would stay empty.
    std::this_thread::sleep_for(300ms);
    client->stop();
    ASSERT_TRUE(client->waitUntilEnded(5s));
    std::lock_guard guard(lock);
    EXPECT_EQ(name, "RTSP 127.0.0.1");
}

TEST(RTSPClientProbeTest, DescribesTheFirstFrameOrSaysWhyNot)
{
    const auto& stream = smallStream();
    ASSERT_FALSE(stream.packets.empty());
    {
        CameraScript script;
        script.media = videoFrames(stream);
        script.keepOpen = 3s;
        ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
        // The limit of 10 s is not used up: the probe returns as soon as it can describe a
        // picture, with the codec and the size taken from the stream.
        EXPECT_EQ(RTSPClient::probe(peer.url(), "", "", 10), "H.264, 320\u00D7240");
    }
    {
        // Nothing is sent after PLAY, so the handshake succeeds and only the video is missing. The
        // message has to tell this apart from a failed connection.
        CameraScript script;
        script.keepOpen = 3s;
        ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
        const auto started = Clock::now();
        try {
            RTSPClient::probe(peer.url(), "", "", 1);
            // Reached only if the probe returns without throwing. It records a failure and lets
            // the test carry on with the next block.
            ADD_FAILURE() << "a silent camera passed the probe";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, "Connected, but no video arrived within 1 seconds");
            EXPECT_TRUE(error.retryable);
        }
        // The probe has to end by its own limit of 1 s; the camera would hold the silent
        // connection for 3 s.
        EXPECT_LT(Clock::now() - started, 3s);
    }
    {
        CameraScript script;
        // Refuses at DESCRIBE and leaves the other requests to the script. The probe has to pass
        // this refusal on as it is, not wait out its 10 s and then report missing video.
        script.answer = [](const std::string& request) -> std::optional<std::string> {
            if (!request.starts_with("DESCRIBE")) return std::nullopt;
            return test::rtspAnswer(request, "403 Forbidden");
        };
        ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
        try {
            RTSPClient::probe(peer.url(), "", "", 10);
            ADD_FAILURE() << "a refusing camera passed the probe";
        } catch (const RTSPError& error) {
            // Compares the start of the message only, so the advice after it can be reworded
            // without touching this test.
            EXPECT_TRUE(error.message.starts_with("Access denied (403)")) << error.message;
            EXPECT_FALSE(error.retryable);
        }
    }
}

} // namespace
} // namespace kestrin::streaming
