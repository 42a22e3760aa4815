#pragma once

#include "model/Device.h"
#include "window/Geometry.h"
#include "window/WallState.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace kestrin::window {

class DeviceCatalog;

inline constexpr const char* kEmptyTileHint = "Double-click a camera in the list to show it here";
inline constexpr double kTileGap = 2;

// What one tile must do after a refresh. A tile that plays is given the address, credentials
// and title (it keeps its stream when they equal what it plays); any other tile stops its stream,
// hides its title, clears its content and PTZ pad and shows `hint` as its status.
struct TilePlan {
    bool plays = false;
    std::string url;
    std::string username;
    std::string password;
    std::string title;
    model::StreamQuality quality = model::StreamQuality::sub;
    std::string deviceID;
    int channel = 0;
    bool isIntercom = false;
    // A camera whose stream offers the audio back channel: a talk button without a door.
    bool talksBack = false;
    bool isTalking = false;
    bool showsPlaybackButton = false;
    // The talk button of an intercom tile: "Hang Up" with a red hang-up symbol while talking.
    std::string talkTitle;
    std::string talkIcon;
    bool talkTintedRed = false;
    std::string hint;
    bool isSelected = false;

    bool hasContent() const { return plays; }
    // What identifies the stream: the same key means the running stream goes on.
    std::string playKey() const;
    bool operator==(const TilePlan&) const = default;
};

// Everything a refresh brings in line: the 16 tiles, the grid, the controls.
struct WallPlan {
    std::array<TilePlan, WallState::kTileCount> tiles;
    bool showsWelcome = false;
    bool showsGrid = true;
    int gridCount = WallState::kDefaultLayout;
    std::optional<int> maximized;
    int layoutSegment = 1;
    std::string pageLabel;
    bool operator==(const WallPlan&) const = default;
};

// Whether a camera's tile gets a talk button: the device (not a door station), the password it
// plays with and the tile's channel.
using TalksBack =
    std::function<bool(const model::Device& device, const std::string& password, int channel)>;

// Turns the state into the plan. `showing` is false while the window is hidden or minimized:
// then every tile stops. `talkDeviceID` names the device of a running talk session. Reads
// passwords only for tiles that play.
WallPlan planWall(const WallState& state, DeviceCatalog& catalog, bool showing,
                  const std::optional<std::string>& talkDeviceID, const TalksBack& talksBack = {});

// Tile frames inside a grid of size `grid`: ⌈√count⌉ columns, 2 px between tiles and none at
// the edges, rounded outward to whole pixels; an enlarged tile fills the grid. Absent for
// hidden tiles.
std::array<std::optional<Rect>, WallState::kTileCount>
gridFrames(int count, std::optional<int> maximized, Size grid);

} // namespace kestrin::window
