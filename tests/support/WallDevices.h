#pragma once

#include "model/Device.h"
#include "window/WindowMenus.h"

#include <string>
#include <utility>

namespace kestrin::test {

// A saved device of the wall's tests: named by its id, on a made-up address.
inline model::Device device(const std::string& id, model::Brand brand, int channels)
{
    model::Device d;
    d.id = id;
    d.name = id;
    d.brand = brand;
    d.host = "10.0.0.4";
    d.channelCount = channels;
    return d;
}

// A menu or toolbar command as the skin hands it to the window.
inline window::MenuItem command(window::Command what, int tag = 0, std::string deviceID = {})
{
    window::MenuItem item;
    item.command = what;
    item.tag = tag;
    item.deviceID = std::move(deviceID);
    return item;
}

} // namespace kestrin::test
