/*
 * Remembers, per device id, whether a camera takes talk audio, and asks it in the background when
 * that is not known. The first question about a camera stores a checking entry; the answer is
 * posted back to the main thread, where the map is read and changed. Each entry carries the key it
 * was asked with, so a lookup or an answer for other login details does not match it.
 */
#include "window/BackChannels.h"

#include "intercom/TalkSession.h"

namespace kestrin::window {

using streaming::BackChannelProbe;

BackChannels::BackChannels(DeviceCatalog& catalog, Executor& executor, DeviceLink& devices)
    : m_catalog(catalog), m_executor(executor), m_devices(devices)
{
}

// Newlines keep the parts apart, so that user "ab" with password "c" and user "a" with password
// "bc" give different keys.
std::string BackChannels::checkKey(const model::Device& device, const std::string& password)
{
    return intercom::TalkSession::talkAddress(device) + "\n" + device.username + "\n" + password;
}

bool BackChannels::offers(const model::Device& device, const std::string& password, int channel)
{
    if (device.isIntercom() || channel != 1) return false;
    const std::string key = checkKey(device, password);
    const auto found = m_known.find(device.id);
    if (found == m_known.end() || found->second.key != key) {
        // A camera without a talk address (an ONVIF one whose streams are not known yet) cannot
        // be asked; its later edit brings one.
        if (intercom::TalkSession::talkAddress(device).empty()) return false;
        // The checking entry this stores has the same key, so the next plans find it and do not
        // ask again while the answer is on its way.
        startCheck(device, password);
        return false;
    }
    return found->second.state == State::offered;
}

void BackChannels::streamPlays(const std::string& deviceID)
{
    const auto found = m_known.find(deviceID);
    // Only an unanswered check is repeated; a running one or a clear yes or no is left alone.
    if (found == m_known.end() || found->second.state != State::unknown) return;
    const model::Device* device = m_catalog.find(deviceID);
    if (!device) {
        m_known.erase(found);
        return;
    }
    startCheck(*device, m_catalog.password(deviceID));
}

std::optional<BackChannels::State> BackChannels::state(const std::string& deviceID) const
{
    const auto found = m_known.find(deviceID);
    if (found == m_known.end()) return std::nullopt;
    return found->second.state;
}

std::string BackChannels::sentence(const std::string& deviceID) const
{
    const auto found = m_known.find(deviceID);
    return found == m_known.end() ? std::string() : found->second.sentence;
}

void BackChannels::startCheck(const model::Device& device, const std::string& password)
{
    const std::string key = checkKey(device, password);
    m_known[device.id] = Known{key, State::checking, {}};
    m_executor.background(Priority::utility, [&devices = m_devices, token = m_lifetime.token(),
                                              this, device, password, key] {
        BackChannelProbe::Result result;
        try {
            // A failure to ask becomes unknown, not notOffered, so that streamPlays may try again.
            result = devices.checkBackChannel(device, password);
        } catch (const std::exception&) {
            result = {BackChannelProbe::Answer::unknown, unexpectedError().message};
        }
        // Only this step uses the object, on the main thread and under the token; the work before
        // it uses its own copies and the device link.
        Dispatch::main(token, [this, id = device.id, key, result] { answered(id, key, result); });
    });
}

void BackChannels::answered(const std::string& deviceID, const std::string& key,
                            const BackChannelProbe::Result& result)
{
    const auto found = m_known.find(deviceID);
    // The camera was edited while it was asked: its new check decides.
    if (found == m_known.end() || found->second.key != key ||
        found->second.state != State::checking) {
        return;
    }
    switch (result.answer) {
    case BackChannelProbe::Answer::offered:
        found->second.state = State::offered;
        break;
    case BackChannelProbe::Answer::notOffered:
        found->second.state = State::notOffered;
        break;
    case BackChannelProbe::Answer::unknown:
        found->second.state = State::unknown;
        break;
    }
    found->second.sentence = result.sentence;
    // The other answers leave offers at false, as it was during the check, so the plan stands.
    if (found->second.state == State::offered && onChanged) onChanged();
}

} // namespace kestrin::window
