#pragma once

#include "model/Device.h"

#include <chrono>
#include <string>

namespace kestrin::events {

// Whether a device answers its brand's event interface: the event stream (or, for ONVIF, a
// pull-point subscription, unsubscribed again) is opened and closed once. Blocking, for a
// background thread; false when the device refuses, has no such interface or takes longer
// than `limit`.
class EventProbe
{
public:
    static bool available(const model::Device& device, const std::string& password,
                          std::chrono::milliseconds limit);
};

} // namespace kestrin::events
