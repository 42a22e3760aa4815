#pragma once

#include "events/CameraEvent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::events {

// What a connection reported, in order, as lines: "connected", "event 3 motion start",
// "end refused". Reports come on the connection's thread; tests wait for them.
class ConnectionLog
{
public:
    ConnectionHandlers handlers()
    {
        ConnectionHandlers handlers;
        handlers.onConnected = [this] { add("connected"); };
        handlers.onEvents = [this](std::vector<CameraEvent> events) {
            for (const auto& event : events) {
                const char* phase = event.phase == EventPhase::start  ? "start"
                                    : event.phase == EventPhase::stop ? "stop"
                                                                      : "pulse";
                add("event " + std::to_string(event.channel) + " " +
                    std::string(title(event.kind)) + " " + phase);
            }
        };
        handlers.onEnd = [this](ConnectionEnd end) {
            add(std::string("end ") + (end == ConnectionEnd::lost      ? "lost"
                                       : end == ConnectionEnd::refused ? "refused"
                                                                       : "unavailable"));
        };
        return handlers;
    }

    bool waitFor(const std::string& entry, std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] {
            return std::find(m_log.begin(), m_log.end(), entry) != m_log.end();
        });
    }
    std::vector<std::string> log()
    {
        std::lock_guard guard(m_lock);
        return m_log;
    }

private:
    void add(std::string entry)
    {
        std::lock_guard guard(m_lock);
        m_log.push_back(std::move(entry));
        m_changed.notify_all();
    }

    std::mutex m_lock; // guards m_log
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
};

} // namespace kestrin::events
