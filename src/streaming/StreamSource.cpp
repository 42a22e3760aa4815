/*
 * Adapts RTSPClient to the StreamSource interface and offers it through a factory. Each source
 * owns one client, whose scale is set at construction and so before it can start.
 */
#include "streaming/StreamSource.h"

#include <utility>

namespace kestrin::streaming {

namespace {

class RTSPStreamSource final : public StreamSource
{
public:
    RTSPStreamSource(const std::string& url, const std::string& user, const std::string& password,
                     const StreamOptions& options)
        : m_client(std::make_shared<RTSPClient>(url, user, password))
    {
        m_client->setScale(options.scale);
    }
    ~RTSPStreamSource() override { stop(); }

    void start(EventHandler onEvent) override
    {
        // Installed before the client starts, so the first event already finds its handler.
        m_client->setOnEvent(std::move(onEvent));
        m_client->start();
    }
    void stop() override
    {
        // Detached before the client stops. The destructor comes through here as well, so this may
        // run twice.
        m_client->setOnEvent({});
        m_client->stop();
    }
    void setListening(bool listening) override { m_client->setListening(listening); }

private:
    std::shared_ptr<RTSPClient> m_client;
};

} // namespace

StreamFactory rtspStreamFactory()
{
    return [](const std::string& url, const std::string& user, const std::string& password,
              const StreamOptions& options) {
        return std::make_shared<RTSPStreamSource>(url, user, password, options);
    };
}

} // namespace kestrin::streaming
