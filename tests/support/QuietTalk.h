#pragma once

#include "intercom/TalkSession.h"
#include "streaming/RTSPClient.h"

#include <cstdint>
#include <span>

namespace kestrin::test {

// A talk channel that connects only when the test hands its handler an event, and sends
// nowhere.
struct QuietChannel final : intercom::TalkChannel {
    streaming::RTSPClient::EventHandler handler;
    bool stopped = false;
    void start(streaming::RTSPClient::EventHandler onEvent) override
    {
        handler = std::move(onEvent);
    }
    void stop() override
    {
        handler = {};
        stopped = true;
    }
    void send(std::span<const std::int16_t>) override {}
    int inRate() const override { return 8000; }
    int outRate() const override { return 8000; }
};

// A speaker and microphone that only say whether they are open.
struct QuietAudio final : intercom::TalkAudio {
    bool open = false;
    void start(int, int, intercom::MicHandler) override { open = true; }
    void play(std::span<const std::int16_t>) override {}
    void stop() override { open = false; }
};

} // namespace kestrin::test
