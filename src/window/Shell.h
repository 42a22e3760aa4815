#pragma once

#include "model/Device.h"
#include "window/WindowCommands.h"
#include "window/WindowMenus.h"

#include <optional>
#include <vector>

namespace kestrin::window {

// The menu of the system tray icon, rebuilt each time it opens: the window, a door per door
// station, start at login and quit.
std::vector<MenuItem> trayMenu(const std::vector<model::Device>& devices, bool startsAtLogin);

// What closing the main window does. Without door stations nothing needs the program, so it
// quits; with them it keeps listening for rings, in the system tray or, where the desktop has
// none (stock GNOME), minimized so that it can always be reached; the user hears about it once.
struct CloseDecision {
    enum class Action { quit, hideInTray, minimize };
    Action action = Action::quit;
    std::optional<Alert> notice;
};
CloseDecision closeDecision(bool hasDoorStations, bool toldBefore, bool trayAvailable);

// The one-time offer after a door station was saved: none when start at login is on already or
// the offer was made before.
std::optional<Alert> loginOffer(bool startsAtLogin, bool offeredBefore);
inline constexpr const char* kLoginOfferAccept = "Start at Login";
inline constexpr const char* kLoginOfferDecline = "Not Now";
inline constexpr const char* kLoginToggleFailed = "Couldn't change Start at Login";

} // namespace kestrin::window
