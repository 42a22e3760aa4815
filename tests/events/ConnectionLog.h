#pragma once

#include "events/CameraEvent.h"
#include "support/WaitableLog.h"

#include <string>
#include <vector>

namespace kestrin::events {

// What a connection reported, in order, as lines: "connected", "event 3 motion start",
// "end refused". Reports come on the connection's thread; tests wait for them.
class ConnectionLog : public test::WaitableLog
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
};

} // namespace kestrin::events
