#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::model {

// Order is the order of the editor's brand menu.
enum class Brand { dahua, hikvision, uniview, reolink, onvif, custom };
inline constexpr Brand kAllBrands[] = {Brand::dahua,   Brand::hikvision, Brand::uniview,
                                       Brand::reolink, Brand::onvif,     Brand::custom};

// Which interface moves a camera: Dahua's PTZ CGI, Hikvision's ISAPI continuous moves, or none.
enum class PTZInterface { none, dahua, hikvision };

// Where a device reports motion and alarms: Dahua's event manager, Hikvision's alert stream, or
// an ONVIF pull point.
enum class EventInterface { none, dahua, hikvision, onvif };

// What the program can do with a device of a brand beyond playing its streams, in one place for
// the sidebar, menus, tray, calls and recordings alike.
struct Capabilities {
    bool recordings = false;  // the day's recordings can be searched and played back
    bool channelList = false; // channel count and names are read from its web interface
    // It can ring, talk and open its door (Dahua's intercom interface), when marked a door
    // station; another brand marked so (by discovery, say) is an ordinary camera everywhere.
    bool intercom = false;
    PTZInterface ptz = PTZInterface::none;
    EventInterface events = EventInterface::none;
};
constexpr Capabilities capabilities(Brand brand)
{
    switch (brand) {
    case Brand::dahua:
        return {true, true, true, PTZInterface::dahua, EventInterface::dahua};
    case Brand::hikvision:
        return {true, true, false, PTZInterface::hikvision, EventInterface::hikvision};
    case Brand::uniview:
    case Brand::reolink:
    case Brand::onvif:
        return {false, false, false, PTZInterface::none, EventInterface::onvif};
    case Brand::custom:
        return {};
    }
    return {};
}

// The stored text ("dahua"), the editor and sidebar label, and the discovery-list label.
std::string_view rawText(Brand brand);
std::optional<Brand> brandFromRawText(std::string_view text);
std::string_view displayName(Brand brand);
std::string discoveryLabel(Brand brand);

// Text a device reports about itself (its name, channel names, model, serial) is kept to this
// many bytes: it is shown in tiles and menus, and a device may report a name of any length.
inline constexpr std::size_t kMaximumDeviceText = 256;

enum class StreamQuality { main = 0, sub = 1 };

enum class VideoCodec { h264, h265 };
std::string_view rawText(VideoCodec codec); // "H.264", "H.265"

// One piece of equipment the user added. A plain value; the password lives in the vault,
// keyed by `id`. Channel numbers are 1-based.
struct Device {
    std::string id;
    std::string name;
    Brand brand = Brand::dahua;
    std::string host;
    int rtspPort = 554;
    int httpPort = 80;
    std::string username = "admin";
    int channelCount = 1;
    std::string customPath;
    std::vector<std::string> onvifMain;
    std::vector<std::string> onvifSub;
    std::string serial;
    std::vector<std::string> channelNames;
    bool isDoorStation = false;
    // A desktop notification for the device's motion and alarms; off unless chosen.
    bool notifyEvents = false;

    // A new record with a fresh upper-case UUID as its id.
    Device();

    bool operator==(const Device&) const = default;

    // The RTSP address of a channel, without credentials; absent only for ONVIF devices
    // that have no stored address for the channel.
    std::optional<std::string> streamURL(int channel, StreamQuality quality) const;
    std::string channelName(int channel) const;
    std::string channelTitle(int channel) const;
    // How the window names the device: its name, or its host when it has none.
    const std::string& label() const { return name.empty() ? host : name; }
    // A door station the program can hear ring, talk with and open.
    bool isIntercom() const { return isDoorStation && model::capabilities(brand).intercom; }
    bool hasRecordings() const { return model::capabilities(brand).recordings; }
    bool readsChannelList() const { return model::capabilities(brand).channelList; }

    // Cuts the texts a device reported (name, serial, channel names) to kMaximumDeviceText
    // bytes and the channel names to kMaximumChannels entries.
    void capDeviceTexts();
    // Why the record cannot be used as it stands (a channel count or port out of range), as a
    // phrase such as "channel count 2147483647"; absent for a usable record.
    std::optional<std::string> rangeProblem() const;

    // The stored form: all fourteen keys. Reading accepts any subset; a wrong-typed value
    // (other than "brand", which falls back to onvif) makes the record unreadable.
    nlohmann::ordered_json toJSON() const;
    static std::optional<Device> fromJSON(const nlohmann::json& object);
};

// True for names a device invents for a channel ("Channel1", "IPC 01", a bare "1") rather
// than names a user typed. `channel` is the 1-based number the name must end with.
bool isFactoryChannelName(std::string_view name, int channel);

} // namespace kestrin::model
