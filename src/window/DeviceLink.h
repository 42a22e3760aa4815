#pragma once

#include "events/CameraEvent.h"
#include "intercom/TalkSession.h"
#include "model/ChannelList.h"
#include "model/Device.h"
#include "streaming/BackChannelProbe.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::window {

// Something that reports rings of one door station until stopped.
class RingSource
{
public:
    virtual ~RingSource() = default;
    virtual void stop() = 0;
};

// Something that reports one device's camera events over one connection until stopped.
class EventSource
{
public:
    virtual ~EventSource() = default;
    virtual void stop() = 0;
};

using EventsEnd = events::ConnectionEnd;

// What one event connection reports, all on the main thread and none after `stop()`.
struct EventHandlers {
    // The device accepted the request or subscription.
    std::function<void()> onConnected;
    // The events since the last report, in order, and how many were dropped since then because
    // the device sent them faster than the window takes them.
    std::function<void(const std::vector<events::CameraEvent>& events, std::size_t dropped)>
        onEvents;
    // Once, unless stopped first.
    std::function<void(EventsEnd end)> onEnd;
};

// What the window asks of devices beyond their video: door stations' rings, door releases and
// talk channels, and the channel lists of recorders. Tests put scripted devices behind it.
class DeviceLink
{
public:
    virtual ~DeviceLink() = default;

    // Blocking calls for the executor's threads. Failures are thrown as RTSPError with a
    // finished sentence.
    virtual void openDoor(const model::Device& device, const std::string& password) = 0;
    // Absent when the device has no list or the reading failed.
    virtual std::optional<model::ChannelList> readChannelList(const model::Device& device,
                                                              const std::string& password) = 0;

    // Whether the device's talk address offers the audio back channel; never throws.
    virtual streaming::BackChannelProbe::Result checkBackChannel(const model::Device& device,
                                                                 const std::string& password) = 0;

    // Main thread. The talk channel of a door station or a camera, not yet started.
    virtual std::shared_ptr<intercom::TalkChannel> talkChannel(const model::Device& device,
                                                               const std::string& password) = 0;
    // Starts listening; `onRing` runs on the main thread.
    virtual std::shared_ptr<RingSource> listen(const model::Device& device,
                                               const std::string& password,
                                               std::function<void()> onRing) = 0;
    // Opens one event connection to a camera or recorder of a brand with an event interface;
    // the caller decides when to try again.
    virtual std::shared_ptr<EventSource> watchEvents(const model::Device& device,
                                                     const std::string& password,
                                                     EventHandlers handlers) = 0;
};

// The real devices: Dahua's intercom interface and event stream, the vendors' channel lists.
DeviceLink& realDevices();

} // namespace kestrin::window
