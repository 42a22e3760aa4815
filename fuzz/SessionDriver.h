// What the targets that fuzz an RTSPSessionMachine share: a driver that plays the part of
// RTSPClient's session thread with a made-up clock (bytes handed over in chunks some time
// apart, the time told whenever the machine asks for it), the record of what it reported, and
// a walk of a stream the way the machine reads it.
#pragma once

#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"
#include "streaming/RTSPSessionMachine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::fuzzing {

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// The failure the connection gives when the peer closed it.
inline const std::string kPeerClosed = "The camera closed the connection";

// How the stream reaches the machine, chosen by the top three bits of an input's flag byte:
// chunks of `chunk` bytes, each `step` after the one before. 0 is what a loopback peer does.
struct Pace {
    std::size_t chunk;
    std::chrono::milliseconds step;
};

inline Pace paceFor(std::uint8_t flags)
{
    using std::chrono::milliseconds;
    static const Pace paces[] = {
        {1500, milliseconds(1)}, {1, milliseconds(1)},         {7, milliseconds(10)},
        {64, milliseconds(100)}, {4096, milliseconds(1000)},   {1500, milliseconds(3000)},
        {3, milliseconds(7000)}, {65536, milliseconds(12000)},
    };
    return paces[flags >> 5];
}

// What a session reported, in order, and how it failed.
struct SessionRecord {
    using Kind = streaming::RTSPClient::Event::Kind;

    std::vector<Kind> kinds;
    bool retryableFailure = false;
    std::string failure;

    // Takes one event; nothing may follow a failure.
    void add(const streaming::RTSPClient::Event& event)
    {
        if (failed()) fail("an event after the failure");
        kinds.push_back(event.kind);
        if (event.kind == Kind::failed) {
            retryableFailure = event.error->retryable;
            failure = event.error->message;
            // A closed connection is worth a new attempt.
            if (!retryableFailure && failure == kPeerClosed) {
                fail("a closed connection reported as final");
            }
        }
    }

    bool failed() const { return !kinds.empty() && kinds.back() == Kind::failed; }
};

// Plays the session thread for `machine`: every call's output is checked and taken in, the
// failure becoming a failed event as the thread reports it.
class SessionDriver
{
public:
    using Clock = streaming::RTSPSessionMachine::Clock;

    explicit SessionDriver(streaming::RTSPSessionMachine& machine) : m_machine(machine) {}

    // Each event as it is delivered, before the record takes it.
    std::function<void(const streaming::RTSPClient::Event&)> onEvent;
    SessionRecord record;
    std::string sent; // what the machine asked to send, up to a MiB

    Clock::time_point now() const { return m_now; }
    bool ended() const { return m_out.ended; }

    void play(const streaming::SessionPlay& play)
    {
        m_machine.play(play, m_now, m_out);
        take();
    }

    // Hands `stream` over at `pace`, telling the machine the time whenever it asked for it
    // before the next chunk; `before(i)` runs ahead of chunk i. At most kMostChunks chunks, so
    // that a long input costs no more calls than a short one: cuts anywhere are the fuzzer's
    // to find with short inputs.
    void feed(std::span<const std::uint8_t> stream, const Pace& pace,
              const std::function<void(std::size_t index)>& before = {})
    {
        const auto chunk = std::max(pace.chunk, (stream.size() + kMostChunks - 1) / kMostChunks);
        for (std::size_t at = 0, index = 0; at < stream.size() && !ended(); ++index) {
            if (index > 0) wait(pace.step);
            if (before) before(index);
            const auto size = std::min(chunk, stream.size() - at);
            m_machine.received(stream.subspan(at, size), m_now, m_out);
            take();
            at += size;
        }
    }

    // Lets `span` pass, telling the machine the time whenever it asks.
    void wait(Clock::duration span)
    {
        const auto until = m_now + span;
        while (!ended() && m_out.wakeAt <= until) {
            m_now = std::max(m_now, m_out.wakeAt);
            m_machine.tick(m_now, m_out);
            take();
        }
        m_now = until;
    }

    void stop()
    {
        m_machine.stop(m_now, m_out);
        take();
    }

    void closed()
    {
        m_machine.connectionLost(RTSPError(kPeerClosed, true), m_out);
        take();
    }

    // The virtual time since the driver started.
    Clock::duration elapsed() const { return m_now - kStart; }

private:
    static constexpr Clock::time_point kStart{std::chrono::hours(1)};
    static constexpr std::size_t kMostChunks = 256;

    void take()
    {
        m_machine.checkInvariants();
        // The largest thing the machine may hold between calls is one frame or one line.
        if (m_machine.heldBytes() > std::max<std::size_t>(4 + 0xFFFF, streaming::kMaxLineLength)) {
            fail("the machine holds more than a frame or a line");
        }
        if (!m_out.ended && m_out.wakeAt <= m_now) fail("a wish to be told a time already told");
        if (sent.size() < (1u << 20)) sent.append(m_out.send.begin(), m_out.send.end());
        for (const auto& event : m_out.events) {
            if (onEvent) onEvent(event);
            record.add(event);
        }
        if (m_endedBefore &&
            (!m_out.ended || !m_out.events.empty() || !m_out.send.empty() || m_out.failure)) {
            fail("output after the end");
        }
        if (m_out.failure) record.add(streaming::RTSPClient::Event::failed(*m_out.failure));
        m_endedBefore = m_out.ended;
    }

    streaming::RTSPSessionMachine& m_machine;
    streaming::RTSPSessionMachine::Output m_out;
    Clock::time_point m_now = kStart;
    bool m_endedBefore = false;
};

// Walks a stream the way the machine reads it: whole interleaved frames ('$', channel, two
// bytes of length) go to `frame`, and other bytes are noise skipped one at a time, except a
// capital letter, which may begin an answer or a server's request. Returns where the walk
// stopped: at such a letter, at a frame cut short, or at the end.
inline std::size_t
walkFrames(std::span<const std::uint8_t> stream,
           const std::function<void(std::uint8_t channel, std::span<const std::uint8_t>)>& frame)
{
    std::size_t i = 0;
    while (i < stream.size()) {
        if (stream[i] == '$') {
            if (stream.size() - i < 4) break;
            const std::size_t length = static_cast<std::size_t>(stream[i + 2]) << 8 | stream[i + 3];
            if (stream.size() - i - 4 < length) break;
            frame(stream[i + 1], stream.subspan(i + 4, length));
            i += 4 + length;
        } else if (stream[i] >= 'A' && stream[i] <= 'Z') {
            break;
        } else {
            ++i;
        }
    }
    return i;
}

} // namespace kestrin::fuzzing
