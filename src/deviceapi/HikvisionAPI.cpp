/*
 * Turns a device's ISAPI replies into a model::ChannelList. channels sets up the HTTP client and
 * hands it on as a Fetch; readChannels makes the decisions and sees nothing but reply texts. Each
 * resource is first read into a map sorted by id, which may have gaps, and then spread over a name
 * list where channel id n sits at index n - 1.
 */
#include "deviceapi/HikvisionAPI.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/XNode.h"

#include <chrono>
#include <limits>
#include <map>
#include <optional>

namespace kestrin::deviceapi {

namespace {

// A channel list takes two requests in sequence, each given this timeout.
constexpr std::chrono::seconds kTimeout{6};

using ChannelMap = std::map<long long, std::string>;

// One ISAPI list resource as id → name. A reply that is not XML gives an empty map; a failed
// request throws its error.
ChannelMap list(const HikvisionAPI::Fetch& fetch, const std::string& path, std::string_view element)
{
    const auto reply = fetch(path);
    ChannelMap channels;
    const auto root = XNode::parse(reply);
    if (!root) return channels;
    for (const XNode* node : root->all(element)) {
        const XNode* idNode = node->first("id");
        if (idNode == nullptr) continue;
        const auto id = text::readDecimal(idNode->text);
        // The cap keeps the highest id within int and limits the resize in readChannels. An id of
        // 0 can still pass here and is left out there.
        if (!id || *id > HikvisionAPI::kMaxChannels) continue;
        const XNode* nameNode = node->first("name");
        // A repeated id overwrites the earlier entry, and an input without a name keeps its place
        // with an empty one.
        channels[*id] = nameNode != nullptr ? nameNode->text : std::string();
    }
    return channels;
}

// Failure or an unreadable reply gives 0 instead of an error, so the channel list already read is
// not lost over its online state.
int countOnline(const HikvisionAPI::Fetch& fetch)
{
    std::string reply;
    try {
        reply = fetch("ContentMgmt/InputProxy/channels/status");
    } catch (const RTSPError&) {
        return 0;
    }
    const auto root = XNode::parse(reply);
    if (!root) return 0;
    int online = 0;
    for (const XNode* status : root->all("InputProxyChannelStatus")) {
        const XNode* state = status->first("online");
        if (state != nullptr && state->text == "true") ++online;
    }
    return online;
}

} // namespace

model::ChannelList HikvisionAPI::channels(std::string_view host, int httpPort,
                                          const std::string& user, const std::string& pass)
{
    // The client's destructor cancels and invalidates its session on every way out.
    HTTPDigestClient client(user, pass);
    const std::string base =
        "http://" + bracketedHost(host) + ":" + std::to_string(httpPort) + "/ISAPI/";
    // Capturing by reference is sound because readChannels finishes before client and base go out
    // of scope.
    return readChannels([&](const std::string& path) {
        return client.send("GET", base + path, std::nullopt, kTimeout);
    });
}

model::ChannelList HikvisionAPI::readChannels(const Fetch& fetch)
{
    ChannelMap channels;
    try {
        channels = list(fetch, "ContentMgmt/InputProxy/channels", "InputProxyChannel");
    } catch (const RTSPError&) {
        channels.clear(); // cameras refuse the recorder resource; their inputs follow below
    }
    int connected = 0;
    if (!channels.empty()) {
        connected = countOnline(fetch);
    } else {
        // Outside the try on purpose: when this request fails too, its error is the one the caller
        // sees.
        channels = list(fetch, "System/Video/inputs/channels", "VideoInputChannel");
    }

    if (channels.empty() || channels.rbegin()->first <= 0) {
        throw RTSPError("The device didn't return its channel list.", true);
    }
    // The size follows the highest id, not the number of entries: ids 1, 2 and 5 give a count of
    // 5, with empty names at indexes 2 and 3.
    const int highest = static_cast<int>(channels.rbegin()->first);
    model::ChannelList result;
    result.count = highest;
    result.total = highest;
    result.names.resize(static_cast<std::size_t>(highest));
    for (auto& [id, name] : channels) {
        // Id 0 has no slot; id - 1 would index before the start.
        if (id >= 1) result.names[static_cast<std::size_t>(id - 1)] = std::move(name);
    }
    result.connected = connected;
    return result;
}

} // namespace kestrin::deviceapi
