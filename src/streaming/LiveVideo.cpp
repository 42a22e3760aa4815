#include "streaming/LiveVideo.h"

#include "streaming/VideoSink.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace kestrin::streaming {

LiveVideo::LiveVideo(StreamFactory factory, std::shared_ptr<VideoSink> sink)
    : m_factory(std::move(factory)), m_sink(std::move(sink))
{
}

LiveVideo::~LiveVideo()
{
    stop();
}

bool LiveVideo::start(const std::string& url, const std::string& user, const std::string& password)
{
    clear();
    m_source = m_factory ? m_factory(url, user, password) : nullptr;
    if (!m_source) return false;

    std::weak_ptr<VideoSink> sink = m_sink;
    auto gop = m_gop;
    const std::uint64_t generation = m_generation;
    auto reportedFirstFrame = std::make_shared<std::atomic<bool>>(false);
    // `this` is touched only on the main thread, and only while the token says it lives.
    m_source->start([this, token = m_lifetime.token(), sink, gop, generation,
                     reportedFirstFrame](const Event& event) {
        if (event.kind == Event::Kind::frame) {
            if (!event.sample) return;
            const auto arrival = std::chrono::steady_clock::now();
            gop->append(generation, event.sample);
            if (auto display = sink.lock()) display->enqueue(generation, *event.sample, arrival);
            // Only the first picture changes anything on the main thread; later ones would cost
            // a hop each for nothing.
            if (reportedFirstFrame->exchange(true)) return;
        }
        Dispatch::main(token, [this, generation, event] { deliver(generation, event); });
    });
    return true;
}

void LiveVideo::stop()
{
    if (!m_source) return;
    auto source = std::move(m_source);
    m_source.reset();
    source->stop();
}

void LiveVideo::clear(bool keepSamples)
{
    stop();
    ++m_generation;
    if (m_sink) m_sink->reset(m_generation);
    if (!keepSamples) m_gop->reset(m_generation);
}

void LiveVideo::deliver(std::uint64_t generation, const Event& event)
{
    if (generation != m_generation || !m_source || !onEvent) return;
    onEvent(event);
}

} // namespace kestrin::streaming
