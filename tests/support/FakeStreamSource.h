#pragma once

#include "streaming/StreamSource.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {

// A stream that reports only what the test emits, on the test's thread as if it were the
// stream's own.
struct FakeStreamSource : streaming::StreamSource {
    using Event = streaming::RTSPClient::Event;
    std::string url, user, password;
    streaming::StreamOptions options;
    EventHandler handler;
    bool stopped = false;
    bool listening = false;
    void start(EventHandler onEvent) override { handler = std::move(onEvent); }
    void stop() override { stopped = true; }
    void setListening(bool on) override { listening = on; }
    void emit(const Event& event) const { handler(event); }
};

// A stream factory that hands out fake streams and keeps each one for the test.
struct FakeStreams {
    std::vector<std::shared_ptr<FakeStreamSource>> sources;

    streaming::StreamFactory factory()
    {
        return [this](const std::string& url, const std::string& user, const std::string& password,
                      const streaming::StreamOptions& options) {
            auto source = std::make_shared<FakeStreamSource>();
            source->options = options;
            source->url = url;
            source->user = user;
            source->password = password;
            sources.push_back(source);
            return source;
        };
    }
    FakeStreamSource& latest() { return *sources.back(); }
};

} // namespace kestrin::test
