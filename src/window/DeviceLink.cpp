#include "window/DeviceLink.h"

#include "base/Dispatch.h"
#include "deviceapi/ChannelListReader.h"
#include "intercom/DahuaEventListener.h"
#include "intercom/DahuaIntercom.h"

namespace kestrin::window {

namespace {

class DahuaRingSource final : public RingSource
{
public:
    explicit DahuaRingSource(std::shared_ptr<intercom::DahuaEventListener> listener)
        : m_listener(std::move(listener))
    {
    }
    ~DahuaRingSource() override { stop(); }
    void stop() override { m_listener->stop(); }

private:
    std::shared_ptr<intercom::DahuaEventListener> m_listener;
};

class RealDevices final : public DeviceLink
{
public:
    void openDoor(const model::Device& device, const std::string& password) override
    {
        intercom::DahuaIntercom::openDoor(device, password, 1);
    }
    std::optional<model::ChannelList> readChannelList(const model::Device& device,
                                                      const std::string& password) override
    {
        return deviceapi::ChannelListReader::read(device, password);
    }
    std::shared_ptr<intercom::TalkChannel> talkChannel(const model::Device& device,
                                                       const std::string& password) override
    {
        return intercom::TalkSession::rtspChannel(device, password);
    }
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string& password,
                                       std::function<void()> onRing) override
    {
        auto listener = intercom::DahuaEventListener::create(device, password);
        listener->onRing = [onRing = std::move(onRing)] { Dispatch::main(onRing); };
        listener->start();
        return std::make_shared<DahuaRingSource>(std::move(listener));
    }
};

} // namespace

DeviceLink& realDevices()
{
    static RealDevices devices;
    return devices;
}

} // namespace kestrin::window
