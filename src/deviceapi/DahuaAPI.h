#pragma once

#include "model/ChannelList.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::deviceapi {

// Reads a Dahua camera's, recorder's or door station's model text and channels through its
// CGI web interface. Recorders report a title for every channel they could hold, so the count
// is trimmed to the highest channel in use (connected, or named by the user).
class DahuaAPI {
public:
    using Pair = std::pair<std::string, std::string>;

    // Channels with a higher index than this are ignored: no recorder has that many, and a reply
    // claiming one must not make the name list grow without bound.
    static constexpr int kMaxChannels = model::kMaximumChannels;

    // Blocking; run it on a background queue. `host` as the user typed it (an IPv6 literal with
    // or without brackets). Throws RTSPError "The device didn't return its channel list." only;
    // the errors of the single requests are not passed on.
    static model::ChannelList channels(std::string_view host, int httpPort, const std::string& user,
                                       const std::string& pass);

    // Answers one CGI request, given as its path after "/cgi-bin/" with the query, with the
    // reply's text; throws RTSPError when the request fails.
    using Fetch = std::function<std::string(const std::string& path)>;
    // What `channels` does once connected: the same requests, through `fetch`, and the same
    // result or error.
    static model::ChannelList readChannels(const Fetch& fetch);

    // "key=value" lines to pairs in reply order: keys as written, values trimmed of spaces and
    // tabs; empty lines and lines without "=" are skipped.
    static std::vector<Pair> parse(std::string_view text);

    // True when `name` looks like the name the device gave channel `channel` (1-based) itself.
    static bool isFactoryName(std::string_view name, int channel);
};

} // namespace kestrin::deviceapi
