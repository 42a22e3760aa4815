// The running session of RTSPClient: its thread, its events, the set-up of a video session,
// the play loop that does the I/O of the session machine for video and talk-back sessions,
// stopping, and the one-shot probe.

#include "streaming/RTSPClient.h"

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "streaming/RTSPSessionMachine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <variant>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps at once; the machine wants the time far more often.
constexpr std::chrono::milliseconds kLongestWait{60000};

} // namespace

// Each of these factories fills in the fields that belong to its own kind and leaves the rest at
// their defaults, so a handler must look at the kind before it reads a sample, an error or a rate.
RTSPClient::Event RTSPClient::Event::playing(model::VideoCodec codec)
{
    Event event;
    event.kind = Kind::playing;
    event.codec = codec;
    return event;
}

RTSPClient::Event RTSPClient::Event::frame(std::shared_ptr<const Sample> sample)
{
    Event event;
    event.kind = Kind::frame;
    event.sample = std::move(sample);
    return event;
}

RTSPClient::Event RTSPClient::Event::failed(RTSPError error)
{
    Event event;
    event.kind = Kind::failed;
    event.error = std::move(error);
    return event;
}

RTSPClient::Event RTSPClient::Event::audio(std::vector<std::int16_t> samples)
{
    Event event;
    event.kind = Kind::audio;
    event.samples = std::move(samples);
    return event;
}

// Sets no kind, so it depends on a default-built Event already being the connecting one. Changing
// that default would change what runSession announces first.
RTSPClient::Event RTSPClient::Event::connecting()
{
    return Event();
}

RTSPClient::Event RTSPClient::Event::talkReady()
{
    Event event;
    event.kind = Kind::talkReady;
    return event;
}

RTSPClient::Event RTSPClient::Event::heard(std::vector<std::int16_t> samples,
                                           std::uint32_t rtpTimestamp, int rate)
{
    Event event;
    event.kind = Kind::heard;
    event.samples = std::move(samples);
    event.rtpTimestamp = rtpTimestamp;
    event.rate = rate;
    return event;
}

RTSPClient::Event RTSPClient::Event::listenFailed(RTSPError error)
{
    Event event;
    event.kind = Kind::listenFailed;
    event.error = std::move(error);
    return event;
}

// A std::thread that is still joinable when destroyed ends the process, so it is either joined or
// detached here. A thread cannot join itself, hence the comparison of ids.
RTSPClient::~RTSPClient()
{
    if (!m_thread.joinable()) return;
    // The last owner may be the session thread itself, letting the client go as its last act.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void RTSPClient::setOnEvent(EventHandler handler)
{
    // An empty handler becomes a null pointer, which is what emit tests for. The shared pointer
    // lets emit keep a handler alive through a call even when another thread replaces it
    // meanwhile.
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(m_lock);
    m_onEvent = std::move(shared);
}

void RTSPClient::setTalkMode(bool talk)
{
    std::lock_guard lock(m_lock);
    m_talkMode = talk;
}

// Only records the wish and wakes the session thread; runPlayLoop compares the flag with what it
// last told the machine. Without a connection the flag simply waits until the loop first looks at
// it.
void RTSPClient::setListening(bool listening)
{
    std::shared_ptr<TCPConnection> connection;
    {
        std::lock_guard lock(m_lock);
        if (m_listening == listening) return;
        m_listening = listening;
        connection = m_conn;
    }
    // The play loop tells the machine when it wakes.
    if (connection) connection->interrupt();
}

bool RTSPClient::listening() const
{
    std::lock_guard lock(m_lock);
    return m_listening;
}

bool RTSPClient::talkMode() const
{
    std::lock_guard lock(m_lock);
    return m_talkMode;
}

// Once m_stopped is set no further event starts, though one that had already passed the check is
// still delivered. The handler runs without m_lock, so it may itself call methods that take the
// lock, such as setListening or talkMode.
void RTSPClient::emit(const Event& event)
{
    std::shared_ptr<const EventHandler> handler;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        handler = m_onEvent;
    }
    if (handler) (*handler)(event);
}

// The client must already be owned by a shared_ptr, or shared_from_this throws. The thread holds
// its own reference, so the client outlives the session even if every other owner lets go. A
// client runs one session: a second call finds the thread joinable or m_ended set and does
// nothing.
void RTSPClient::start()
{
    auto self = shared_from_this();
    std::lock_guard lock(m_lock);
    if (m_thread.joinable() || m_ended) return;
    m_thread = std::thread([self = std::move(self)]() mutable {
        self->runSession();
        {
            // Set under the lock so that waitUntilEnded cannot check the flag, miss the
            // notification and then sleep through it.
            std::lock_guard ended(self->m_lock);
            self->m_ended = true;
        }
        self->m_endedChanged.notify_all();
        self.reset(); // may destroy the client, here on its own thread
    });
}

// Returns true at once if no session was started, and false if the time runs out first. Called
// from an event handler it can only time out, because m_ended is set after runSession has returned
// on that same thread.
bool RTSPClient::waitUntilEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    if (!m_thread.joinable()) return true;
    return m_endedChanged.wait_for(lock, timeout, [this] { return m_ended; });
}

// No exception may leave this function, since one escaping a std::thread ends the process; each
// becomes a failed event instead. A session that returns normally, or whose openConnection gives
// false, ends without such an event.
void RTSPClient::runSession()
{
    setCurrentThreadName("RTSP " + m_host);
    emit(Event::connecting());
    try {
        if (openConnection()) {
            const auto options = request("OPTIONS", m_url);
            // Only a refusal of the credentials matters here: cameras answer OPTIONS with 404
            // or 501 and still play.
            if (options.status == 401) throw RTSPError("Wrong username or password", false);
            const auto publicMethods = options.header("Public").value_or("");
            if (talkMode()) {
                runTalk(publicMethods);
            } else {
                runVideo(publicMethods);
            }
        }
    } catch (const RTSPError& error) {
        emit(Event::failed(error));
    } catch (const std::exception& error) {
        emit(Event::failed(RTSPError(error.what(), true)));
    } catch (...) {
        emit(Event::failed(unexpectedError()));
    }

    std::shared_ptr<TCPConnection> connection;
    {
        std::lock_guard lock(m_lock);
        // Moved out under the lock, so sendAudio and setListening find no connection from here on.
        // The shutdown itself happens after the lock is released.
        connection = std::move(m_conn);
    }
    // A talk-back sender may still hold the connection; shutting it down makes its next
    // write fail instead of reaching a device that no longer listens.
    if (connection) connection->shutdown();
}

// Sets up the tracks, sends PLAY and gathers what both answers settled into a SessionPlay. From
// then on the session machine decides what is sent, and runPlayLoop carries it out.
void RTSPClient::runVideo(const std::string& publicMethods)
{
    const auto setup = setupVideo();
    RTSPHeaders playHeaders{{"Range", "npt=0.000-"}};
    if (m_scale) {
        // Not printf: a desktop's locale may write the decimal point as a comma.
        char scale[32];
        // Writes three decimals, so 0.5 becomes "0.500". to_chars adds no terminating zero, which
        // is why the string is built up to written.ptr.
        const auto written =
            std::to_chars(scale, scale + sizeof scale, *m_scale, std::chars_format::fixed, 3);
        playHeaders.push_back({"Scale", std::string(scale, written.ptr)});
    }
    const auto answer = request("PLAY", setup.playURL, playHeaders);
    check(answer);

    SessionPlay play;
    // The camera's Scale counts only when one was asked for; a header sent unasked is ignored.
    if (m_scale) play.scale = answer.header("Scale");
    play.publicMethods = publicMethods;
    play.playURL = setup.playURL;
    play.keepAliveInterval = setup.keepAliveInterval;
    play.mediaChannel = setup.videoChannel;
    play.controlChannel = setup.controlChannel;
    // RTP has 7 bits for it; a description naming another number locks on no payload type.
    if (setup.payloadType >= 0 && setup.payloadType < 128) {
        play.payloadTypes = {static_cast<std::uint8_t>(setup.payloadType)};
    }
    play.codec = setup.codec;
    play.fmtp = setup.fmtp;
    play.listen = setup.listen;
    play.listenURL = setup.listenURL;
    play.listenChannel = setup.listenChannel;
    runPlayLoop(play);
}

// The machine does no I/O: it leaves bytes, events, the next wake-up time and the end of the
// session in `out`, and this loop acts on them. Each branch below makes at most one call to the
// machine and then returns to the top, where the result is carried out before anything else is
// read.
void RTSPClient::runPlayLoop(const SessionPlay& play)
{
    const auto connection = requireConnection();
    RTSPSessionMachine::Output out;
    std::uint64_t packets = 0;
    {
        std::lock_guard lock(m_machineLock);
        m_machine->play(play, Clock::now(), out);
    }
    bool stopping = false;
    bool listening = false;
    while (true) {
        // Bytes first: a keep-alive or an answer to the camera need not wait for the handler.
        const bool written = out.send.empty() || connection->write(out.send);
        for (const auto& event : out.events)
            emit(event);
        // The count was read under the machine lock in an earlier pass. Relaxed order is enough
        // because no other data is published through it.
        if (!play.talk) m_videoPackets.store(packets, std::memory_order_relaxed);
        if (out.ended) {
            // Thrown only after the events above went out, so the handler gets those before the
            // failed event that runSession makes of this.
            if (out.failure) throw *out.failure;
            return;
        }

        // Locked just before a machine call and released at the end of the pass. Writing, emitting
        // and waiting happen without it; otherwise sendAudio would block for a whole wait, and a
        // handler calling talkState would deadlock.
        std::unique_lock lock(m_machineLock, std::defer_lock);
        if (!written) {
            lock.lock();
            m_machine->connectionLost(RTSPError("Connection lost", true), out);
            continue;
        }
        // `stopping` makes sure the machine is told once. The loop then keeps running until the
        // machine reports the end, which leaves room for its closing exchange.
        if (!stopping && isStopped()) {
            stopping = true;
            lock.lock();
            m_machine->stop(Clock::now(), out);
            continue;
        }
        // `listening` holds what the machine was last told. Switching on and off again between two
        // passes leaves both equal, so nothing is sent to the machine.
        if (!play.talk && !stopping && listening != this->listening()) {
            listening = !listening;
            lock.lock();
            m_machine->listen(listening, Clock::now(), out);
            continue;
        }
        // Woken for the machine's timers even while the camera is silent: a paused camera
        // still expects its keep-alive and receiver report.
        const auto wait =
            std::clamp(std::chrono::ceil<std::chrono::milliseconds>(out.wakeAt - Clock::now()),
                       std::chrono::milliseconds(1), kLongestWait);
        // The wait lies between 1 and 60000 ms. Rounding up turns 0.4 ms into 1, so the loop does
        // not wake just short of a timer and spin; an overdue timer also gives 1.
        const auto seen = connection->waitReadable(wait);
        // `stop` woke the loop; the check above tells the machine.
        if (seen == TCPConnection::Wait::interrupted) continue;
        std::span<const std::uint8_t> bytes;
        std::optional<RTSPError> lost;
        if (seen == TCPConnection::Wait::readable) {
            try {
                bytes = connection->readSome();
            } catch (const RTSPError& error) {
                // Kept rather than thrown, so that the machine learns of the loss and decides how
                // the session ends.
                lost = error;
            }
        }
        // Taken after the read and before the lock, so waiting for sendAudio to release the
        // machine does not shift the arrival time.
        const auto now = Clock::now();
        lock.lock();
        if (lost) {
            m_machine->connectionLost(*lost, out);
        } else if (seen == TCPConnection::Wait::readable) {
            m_machine->received(bytes, now, out);
        } else {
            // Reached when the wait timed out. While data keeps coming, the machine gets the time
            // through `received` instead.
            m_machine->tick(now, out);
        }
        packets = m_machine->packetsTaken();
    }
}

// Returns quietly for a format within its limits and otherwise throws a message naming the size,
// such as 1920×1080. A new Limit value needs its own case here, or it would pass as if nothing
// were exceeded.
void RTSPClient::checkLevelLimits(const VideoFormat& format)
{
    const bool h265 = format.codec() == model::VideoCodec::h265;
    const std::string codec = h265 ? "H.265" : "H.264";
    const std::string size =
        std::to_string(format.width()) + "\u00D7" + std::to_string(format.height());
    switch (format.levelLimit()) {
    case VideoFormat::Limit::none:
        return;
    case VideoFormat::Limit::pictureSize:
        throw RTSPError("The stream's pictures (" + size + ") are larger than " + codec +
                            " allows \u2013 lower the camera's resolution",
                        false);
    case VideoFormat::Limit::referenceFrames:
        throw RTSPError("The stream declares " + std::to_string(format.referenceFrames()) +
                            " reference frames at " + size + ", more than " + codec +
                            " can hold \u2013 lower the camera's resolution",
                        false);
    }
}

// Plays a real session until the first frame or failure and returns text such as "H.265,
// 1920×1080". The handler shares ownership of the outcome because it may still run on the session
// thread after this function has returned.
std::string RTSPClient::probe(const std::string& url, const std::string& user,
                              const std::string& pass, double timeoutSeconds)
{
    struct Outcome {
        std::mutex lock; // guards result
        std::condition_variable arrived;
        std::variant<std::monostate, std::string, RTSPError> result;
    };
    auto outcome = std::make_shared<Outcome>();

    auto client = std::make_shared<RTSPClient>(url, user, pass);
    client->setOnEvent([outcome](const Event& event) {
        if (event.kind != Event::Kind::failed && event.kind != Event::Kind::frame) return;
        {
            std::lock_guard lock(outcome->lock);
            // The first result stands: a failure that follows the first frame does not replace it.
            if (!std::holds_alternative<std::monostate>(outcome->result)) return;
            if (event.kind == Event::Kind::failed) {
                outcome->result = *event.error;
            } else {
                // The format may be null; the text then reads "H.264, 0×0".
                const auto& format = event.sample->format;
                const bool h265 = format && format->codec() == model::VideoCodec::h265;
                const int width = format ? format->width() : 0;
                const int height = format ? format->height() : 0;
                outcome->result = std::string(h265 ? "H.265" : "H.264") + ", " +
                                  std::to_string(width) + "\u00D7" + std::to_string(height);
            }
        }
        outcome->arrived.notify_all();
    });
    client->start();
    {
        std::unique_lock lock(outcome->lock);
        // Clamped so that an absurd time-out cannot overflow the clock arithmetic.
        const auto patience = std::chrono::duration<double>(
            std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 86400.0));
        // The predicate also covers a result that arrived before the wait began. A time-out of -5
        // or NaN waits for nothing, and anything above 86400 seconds waits one day.
        outcome->arrived.wait_for(lock, patience, [&] {
            return !std::holds_alternative<std::monostate>(outcome->result);
        });
    }
    // Called with outcome->lock released, so a handler still running can finish.
    client->stop();

    std::lock_guard lock(outcome->lock);
    // A result that slipped in between the time-out and this point still counts.
    if (const auto* text = std::get_if<std::string>(&outcome->result)) return *text;
    if (const auto* error = std::get_if<RTSPError>(&outcome->result)) throw *error;
    const auto seconds = std::isfinite(timeoutSeconds) ? static_cast<long long>(timeoutSeconds) : 0;
    throw RTSPError(
        "Connected, but no video arrived within " + std::to_string(seconds) + " seconds", true);
}

} // namespace kestrin::streaming
