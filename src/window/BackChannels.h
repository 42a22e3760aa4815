#pragma once

#include "base/Dispatch.h"
#include "model/Device.h"
#include "window/DeviceCatalog.h"
#include "window/DeviceLink.h"
#include "window/Executor.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kestrin::window {

// Which cameras the program can talk through. Each camera's talk address is asked once, off the
// main thread, whether it offers the audio back channel; the answer holds until the device's
// address, port, user or password changes. A check that found no answer (the camera was off, the
// login was refused) is made again the next time a stream of the camera plays. Door stations are
// never asked: they always talk. Main thread only.
class BackChannels final
{
public:
    enum class State { checking, offered, notOffered, unknown };

    // `catalog`, `executor` and `devices` outlive this.
    BackChannels(DeviceCatalog& catalog, Executor& executor, DeviceLink& devices);
    BackChannels(const BackChannels&) = delete;
    BackChannels& operator=(const BackChannels&) = delete;

    // For the wall's plan: true when the camera's back channel was found as the camera is now
    // saved. The first question about a camera, and the first after an edit, starts its check;
    // the answer comes later, through `onChanged` when it adds a talk button. Only tiles of
    // channel 1 talk, as the talk session speaks through channel 1's address.
    bool offers(const model::Device& device, const std::string& password, int channel);
    // A stream of the device plays: a check without an answer is made again.
    void streamPlays(const std::string& deviceID);
    // A camera was found to talk back: the wall plans again.
    std::function<void()> onChanged;

    // What is known of a device for its current record; absent before its first check.
    std::optional<State> state(const std::string& deviceID) const;
    // The sentence of the last check that found no back channel or no answer.
    std::string sentence(const std::string& deviceID) const;

    // What a check is made for: the talk address (host, RTSP port and path), user and password.
    static std::string checkKey(const model::Device& device, const std::string& password);

private:
    void startCheck(const model::Device& device, const std::string& password);
    void answered(const std::string& deviceID, const std::string& key,
                  const streaming::BackChannelProbe::Result& result);

    struct Known {
        std::string key;
        State state = State::checking;
        std::string sentence;
    };

    DeviceCatalog& m_catalog;
    Executor& m_executor;
    DeviceLink& m_devices;
    std::map<std::string, Known> m_known;
    // Answers arriving after the window went away are dropped.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
