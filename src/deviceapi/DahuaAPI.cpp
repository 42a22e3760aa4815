/*
 * Asks a Dahua device for its model text, channel titles and camera states, and works out how many
 * channels are in use. channels sets up one HTTP client and passes it to readChannels as a fetch
 * function, so the reading logic doesn't depend on the network. The three requests run in a fixed
 * order: the model decides what a failed title request means, and the titles set the range that
 * the states then help to trim. Title and state replies go through parse, and bracketIndex ties
 * their lines to a channel or state.
 */
#include "deviceapi/DahuaAPI.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"
#include "model/Device.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace kestrin::deviceapi {

namespace {

constexpr std::chrono::seconds kTimeout{6};
constexpr std::string_view kNoChannelList = "The device didn't return its channel list.";

// The length of the line break at the start of `text`, 0 when there is none. CR LF is one break.
std::size_t lineBreakAt(std::string_view text)
{
    if (text.empty()) return 0;
    switch (text.front()) {
    case '\r': return text.size() > 1 && text[1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f': return 1;
    default: break;
    }
    // In UTF-8, U+0085 takes two bytes and U+2028 and U+2029 take three, hence the lengths
    // returned.
    if (text.starts_with("\u0085")) return 2;
    if (text.starts_with("\u2028") || text.starts_with("\u2029")) return 3;
    return 0;
}

// The integer between the first `opening` in `key` and the first "]" after it.
std::optional<long long> bracketIndex(std::string_view key, std::string_view opening)
{
    // The search isn't tied to the start, so a prefix does no harm: "table.ChannelTitle[3].Name"
    // with "ChannelTitle[" gives 3.
    const auto at = key.find(opening);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = key.substr(at + opening.size());
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return text::readDecimal(rest.substr(0, close));
}

std::string modelFrom(std::string_view reply)
{
    const auto equals = reply.find('=');
    if (equals == std::string_view::npos) return {};
    // Dropping the first "="-piece and joining the rest again keeps every later "=".
    return std::string(text::trimWhitespaceAndNewlines(reply.substr(equals + 1)));
}

} // namespace

model::ChannelList DahuaAPI::readChannels(const Fetch& fetch)
{
    model::ChannelList list;
    try {
        list.model = modelFrom(fetch("magicBox.cgi?action=getDeviceType"));
    } catch (const RTSPError&) {
        // The model is optional, but an empty one turns a failed title request below into an
        // error.
        list.model.clear();
    }

    std::string titlesReply;
    try {
        titlesReply = fetch("configManager.cgi?action=getConfig&name=ChannelTitle");
    } catch (const RTSPError&) {
        // Door stations answer the device type but have no channel titles.
        if (list.model.empty()) throw RTSPError(std::string(kNoChannelList), true);
        list.count = 1;
        list.total = 1;
        return list;
    }

    // Sorted by index, so the last entry gives the highest channel; a repeated index keeps its
    // later title.
    std::map<int, std::string> titles;
    for (auto& [key, value] : DahuaAPI::parse(titlesReply)) {
        if (!key.ends_with(".Name")) continue;
        const auto index = bracketIndex(key, "ChannelTitle[");
        // Must come before the cast to int and the sizing of names: it limits indices to 0 through
        // 4095.
        if (!index || *index < 0 || *index >= DahuaAPI::kMaxChannels) continue;
        titles[static_cast<int>(*index)] = std::move(value);
    }
    if (titles.empty()) throw RTSPError(std::string(kNoChannelList), true);

    // Indices start at 0 and may have gaps: titles for 0 and 3 give a total of 4, with empty names
    // at 1 and 2.
    const int total = titles.rbegin()->first + 1;
    std::vector<std::string> names(static_cast<std::size_t>(total));
    for (auto& [index, title] : titles) names[static_cast<std::size_t>(index)] = std::move(title);

    std::set<long long> connected;
    try {
        const auto reply =
            fetch("LogicDeviceManager.cgi?action=getCameraState&uniqueChannels%5B0%5D=-1");
        // A state's channel number and its connection text arrive on separate lines, so both are
        // collected by state index and joined afterwards. "states[0].channel=2" and
        // "states[0].connectionState=Connected" put 2 into connected, whichever line comes first.
        std::map<long long, long long> stateChannel;
        std::map<long long, std::string> stateText;
        for (const auto& [key, value] : DahuaAPI::parse(reply)) {
            const auto state = bracketIndex(key, "states[");
            if (!state) continue;
            if (key.ends_with(".channel")) {
                if (const auto channel = text::readDecimal(value)) stateChannel[*state] = *channel;
            }
            if (key.ends_with(".connectionState")) stateText[*state] = value;
        }
        for (const auto& [state, channel] : stateChannel) {
            const auto found = stateText.find(state);
            if (found != stateText.end() && text::toLowerASCII(found->second) == "connected") {
                connected.insert(channel);
            }
        }
    } catch (const RTSPError&) {
        // Without states, the names alone decide which channels are in use.
        connected.clear();
    }

    int count = total;
    // Of 16 titles, if index 4 is connected and index 6 has a user's name, the highest in use is 6
    // and the count is 7; unused channels below it stay. If nothing is in use, all 16 are kept.
    // isFactoryName counts from 1, hence i + 1.
    if (total != 1) {
        int highestInUse = -1;
        for (int i = 0; i < total; ++i) {
            if (connected.contains(i) ||
                !DahuaAPI::isFactoryName(names[static_cast<std::size_t>(i)], i + 1)) {
                highestInUse = i;
            }
        }
        count = highestInUse >= 0 ? highestInUse + 1 : total;
    }
    names.resize(static_cast<std::size_t>(std::min(count, total)));

    list.count = count;
    list.total = total;
    list.names = std::move(names);
    list.connected = static_cast<int>(connected.size());
    return list;
}

std::vector<DahuaAPI::Pair> DahuaAPI::parse(std::string_view text)
{
    std::vector<Pair> pairs;
    std::size_t lineStart = 0;
    std::size_t i = 0;
    auto takeLine = [&](std::size_t end) {
        const auto line = text.substr(lineStart, end - lineStart);
        if (line.empty()) return;
        // Only the first "=" splits, so "a=b=c" gives the key "a" and the value "b=c".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return;
        pairs.emplace_back(std::string(line.substr(0, equals)),
                           text::trimmed(line.substr(equals + 1), text::kSpacesAndTabs));
    };
    while (i < text.size()) {
        if (const auto breakLength = lineBreakAt(text.substr(i))) {
            takeLine(i);
            i += breakLength;
            lineStart = i;
        } else {
            ++i;
        }
    }
    // The last line may have no line break after it.
    takeLine(text.size());
    return pairs;
}

bool DahuaAPI::isFactoryName(std::string_view name, int channel)
{
    return model::isFactoryChannelName(name, channel);
}

model::ChannelList DahuaAPI::channels(std::string_view host, int httpPort, const std::string& user,
                                      const std::string& pass)
{
    // The client's destructor cancels and invalidates its session on every way out.
    HTTPDigestClient client(user, pass);
    const std::string base =
        "http://" + bracketedHost(host) + ":" + std::to_string(httpPort) + "/cgi-bin/";
    // Capturing by reference works because readChannels finishes with fetch before client and base
    // go out of scope.
    return readChannels([&](const std::string& path) {
        return client.send("GET", base + path, std::nullopt, kTimeout);
    });
}

} // namespace kestrin::deviceapi
