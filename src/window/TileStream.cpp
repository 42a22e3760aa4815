#include "window/TileStream.h"

#include "base/Dispatch.h"
#include "streaming/VideoSink.h"

#include <atomic>
#include <utility>

namespace kestrin::window {

using streaming::RTSPClient;

namespace {

class RTSPStreamSource final : public StreamSource
{
public:
    RTSPStreamSource(const std::string& url, const std::string& user, const std::string& password)
        : m_client(std::make_shared<RTSPClient>(url, user, password))
    {
    }
    ~RTSPStreamSource() override { stop(); }

    void start(EventHandler onEvent) override
    {
        m_client->setOnEvent(std::move(onEvent));
        m_client->start();
    }
    void stop() override
    {
        m_client->setOnEvent({});
        m_client->stop();
    }

private:
    std::shared_ptr<RTSPClient> m_client;
};

} // namespace

StreamFactory rtspStreamFactory()
{
    return [](const std::string& url, const std::string& user, const std::string& password) {
        return std::make_shared<RTSPStreamSource>(url, user, password);
    };
}

TileStream::TileStream(StreamFactory factory, Clock& clock,
                       std::shared_ptr<streaming::VideoSink> sink)
    : m_factory(std::move(factory)), m_clock(clock), m_sink(std::move(sink))
{
}

TileStream::~TileStream()
{
    m_retry.reset();
    dropSource();
}

bool TileStream::play(const std::string& url, const std::string& user, const std::string& password)
{
    std::string key = url + "\n" + user + "\n" + password;
    if (m_key == key) return false;
    stopStream();
    m_key = std::move(key);
    m_params = Params{url, user, password};
    connect();
    return true;
}

void TileStream::stopStream()
{
    m_retry.reset();
    dropSource();
    m_key.reset();
    m_params.reset();
    m_hasVideo = false;
    newGeneration();
    m_gop->reset(m_generation);
}

void TileStream::connect()
{
    if (!m_params) return;
    m_retry.reset();
    setStatus({kConnecting, StatusTone::normal, true});
    dropSource();
    m_hasVideo = false;
    newGeneration();
    m_gop->reset(m_generation);
    m_source = m_factory ? m_factory(m_params->url, m_params->user, m_params->password) : nullptr;
    if (!m_source) return;

    std::weak_ptr<TileStream> weak = weak_from_this();
    std::weak_ptr<streaming::VideoSink> sink = m_sink;
    auto gop = m_gop;
    const std::uint64_t generation = m_generation;
    auto reportedFirstFrame = std::make_shared<std::atomic<bool>>(false);
    m_source->start(
        [weak, sink, gop, generation, reportedFirstFrame](const RTSPClient::Event& event) {
            if (event.kind == RTSPClient::Event::Kind::frame) {
                if (!event.sample) return;
                const auto arrival = std::chrono::steady_clock::now();
                gop->append(generation, event.sample);
                if (auto display = sink.lock())
                    display->enqueue(generation, *event.sample, arrival);
                // Only the first picture changes anything on the main thread; later ones would
                // cost a hop each for nothing.
                if (reportedFirstFrame->exchange(true)) return;
            }
            Dispatch::main([weak, generation, event] {
                if (auto self = weak.lock()) self->handle(generation, event);
            });
        });
}

void TileStream::handle(std::uint64_t generation, const RTSPClient::Event& event)
{
    if (generation != m_generation || !m_source) return;
    using Kind = RTSPClient::Event::Kind;
    switch (event.kind) {
    case Kind::connecting:
        setStatus({kConnecting, StatusTone::normal, true});
        break;
    case Kind::playing:
        setStatus({kWaitingForVideo, StatusTone::normal, true});
        break;
    case Kind::frame:
        if (!m_hasVideo) {
            m_hasVideo = true;
            setStatus({});
            if (onFirstFrame) onFirstFrame();
        }
        break;
    case Kind::failed: {
        const RTSPError error = event.error.value_or(unexpectedError());
        dropSource();
        m_hasVideo = false;
        if (!autoRetry) {
            if (onEnded) onEnded(error);
            break;
        }
        // The picture of a stream that failed is not left standing as if it were live.
        newGeneration();
        if (error.retryable) {
            setStatus({error.message + "\n" + kRetrying, StatusTone::warning, true});
            m_retry = m_clock.start(kRetryDelay, false, [this] {
                m_retry.reset();
                connect();
            });
        } else {
            setStatus({error.message, StatusTone::warning, true});
        }
        break;
    }
    case Kind::audio:
    case Kind::talkReady:
        break;
    }
}

void TileStream::setStatus(TileStatus status)
{
    if (status == m_status) return;
    m_status = std::move(status);
    if (onStatusChanged) onStatusChanged();
}

void TileStream::dropSource()
{
    if (!m_source) return;
    auto source = std::move(m_source);
    m_source.reset();
    source->stop();
}

void TileStream::newGeneration()
{
    ++m_generation;
    if (m_sink) m_sink->reset(m_generation);
}

} // namespace kestrin::window
