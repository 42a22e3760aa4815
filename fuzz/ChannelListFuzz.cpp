// Channel lists are read from a device's replies: Dahua's device type, ChannelTitle and camera
// states, Hikvision's IP-camera inputs, their online states and the video inputs. Whatever the
// replies, the list must keep what ChannelList and the readers promise, and a failure must be
// one of the errors the readers name.
//
// Input: one byte whose bit i makes the i-th request fail, then the replies in request order,
// separated by NUL bytes. Both readers take the same replies.
#include "base/RTSPError.h"
#include "deviceapi/DahuaAPI.h"
#include "deviceapi/HikvisionAPI.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kestrin::RTSPError;
using kestrin::deviceapi::DahuaAPI;
using kestrin::deviceapi::HikvisionAPI;
using kestrin::model::ChannelList;

constexpr std::string_view kNoChannelList = "The device didn't return its channel list.";
constexpr std::string_view kRefused = "Web login failed";

// Hands out the replies in the order they are asked for and remembers which path got which.
class Device
{
public:
    Device(std::uint8_t failures, std::vector<std::string_view> replies)
        : m_failures(failures), m_replies(std::move(replies))
    {
    }

    std::string operator()(const std::string& path)
    {
        const std::size_t index = m_asked++;
        if (index >= m_replies.size() || (index < 8 && ((m_failures >> index) & 1) != 0)) {
            throw RTSPError(std::string(kRefused), false);
        }
        m_answered[path] = m_replies[index];
        return std::string(m_replies[index]);
    }

    std::string_view answer(const std::string& path) const
    {
        const auto found = m_answered.find(path);
        return found == m_answered.end() ? std::string_view() : found->second;
    }

private:
    std::uint8_t m_failures;
    std::vector<std::string_view> m_replies;
    std::size_t m_asked = 0;
    std::map<std::string, std::string_view> m_answered;
};

std::size_t occurrences(std::string_view text, std::string_view word)
{
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

void checkCommon(const ChannelList& list, int maxChannels)
{
    if (list.count < 1 || list.count > list.total || list.total > maxChannels) std::abort();
    if (list.names.size() > static_cast<std::size_t>(list.count)) std::abort();
    if (list.connected < 0) std::abort();
}

void checkDahua(std::uint8_t failures, const std::vector<std::string_view>& replies)
{
    Device device(failures, replies);
    try {
        const auto list =
            DahuaAPI::readChannels([&](const std::string& path) { return device(path); });
        checkCommon(list, DahuaAPI::kMaxChannels);
        for (const auto& name : list.names) {
            if (!name.empty() && (name.front() == ' ' || name.front() == '\t' ||
                                  name.back() == ' ' || name.back() == '\t')) {
                std::abort();
            }
        }
        // Each connected channel was named by its own state entry.
        const auto states =
            device.answer("LogicDeviceManager.cgi?action=getCameraState&uniqueChannels%5B0%5D=-1");
        if (static_cast<std::size_t>(list.connected) > occurrences(states, "connectionState")) {
            std::abort();
        }
    } catch (const RTSPError& error) {
        if (error.message != kNoChannelList || !error.retryable) std::abort();
    }
}

void checkHikvision(std::uint8_t failures, const std::vector<std::string_view>& replies)
{
    Device device(failures, replies);
    try {
        const auto list =
            HikvisionAPI::readChannels([&](const std::string& path) { return device(path); });
        checkCommon(list, HikvisionAPI::kMaxChannels);
        // No trimming by usage: every channel up to the highest id is listed.
        if (list.count != list.total) std::abort();
        const auto status = device.answer("ContentMgmt/InputProxy/channels/status");
        if (static_cast<std::size_t>(list.connected) >
            occurrences(status, "InputProxyChannelStatus")) {
            std::abort();
        }
    } catch (const RTSPError& error) {
        if (error.message != kNoChannelList && error.message != kRefused) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t failures = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> replies;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        replies.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    checkDahua(failures, replies);
    checkHikvision(failures, replies);
    return 0;
}
