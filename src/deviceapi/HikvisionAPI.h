#pragma once

#include "model/ChannelList.h"

#include <functional>
#include <string>
#include <string_view>

namespace kestrin::deviceapi {

// Reads a Hikvision camera's or recorder's channel list through ISAPI: the IP-camera inputs of
// a recorder (with their online state) first, the video inputs of a camera or analogue recorder
// as the fall-back. No trimming by usage and no model text.
class HikvisionAPI {
public:
    // Channel ids above this are ignored, so that a reply cannot make the name list grow
    // without bound; no recorder has that many inputs.
    static constexpr int kMaxChannels = model::kMaximumChannels;

    // Blocking; run it on a background queue. Throws RTSPError: the video-input request's error
    // (for example "Web login failed") or "The device didn't return its channel list.".
    static model::ChannelList channels(std::string_view host, int httpPort, const std::string& user,
                                       const std::string& pass);

    // Answers one ISAPI request, given as its path after "/ISAPI/", with the reply's text;
    // throws RTSPError when the request fails.
    using Fetch = std::function<std::string(const std::string& path)>;
    // What `channels` does once connected: the same requests, through `fetch`, and the same
    // result or error.
    static model::ChannelList readChannels(const Fetch& fetch);
};

} // namespace kestrin::deviceapi
