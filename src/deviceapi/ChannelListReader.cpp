/*
 * Chooses by brand which web interface to ask for a device's channels, and turns a reader's
 * RTSPError into an absent value.
 */
#include "deviceapi/ChannelListReader.h"

#include "base/RTSPError.h"
#include "deviceapi/DahuaAPI.h"
#include "deviceapi/HikvisionAPI.h"

namespace kestrin::deviceapi {

std::optional<model::ChannelList> ChannelListReader::read(const model::Device& device,
                                                          const std::string& pass)
{
    if (device.host.empty()) return std::nullopt;
    try {
        switch (device.brand) {
        case model::Brand::hikvision:
            return HikvisionAPI::channels(device.host, device.httpPort, device.username, pass);
        case model::Brand::dahua:
            return DahuaAPI::channels(device.host, device.httpPort, device.username, pass);
        // With no default label, the compiler can warn here when model::Brand gains a value.
        case model::Brand::uniview:
        case model::Brand::reolink:
        case model::Brand::onvif:
        case model::Brand::custom: return std::nullopt;
        }
    } catch (const RTSPError&) {
        return std::nullopt; // the caller keeps what it had
    }
    // Reached only if brand holds a value outside the cases above.
    return std::nullopt;
}

} // namespace kestrin::deviceapi
