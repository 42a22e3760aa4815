/*
 * Works out the tray menu, the outcome of closing the main window and the start-at-login offer as
 * plain values. The functions keep no state and carry nothing out: a menu item holds a command, a
 * close decision an action and perhaps a notice, and acting on them is left to the caller. What
 * the user was told or offered before comes in as an argument, so showing something once depends
 * on the caller remembering it.
 */
#include "window/Shell.h"

namespace kestrin::window {

std::vector<MenuItem> trayMenu(const std::vector<model::Device>& devices, bool startsAtLogin)
{
    std::vector<MenuItem> menu;
    MenuItem open;
    open.title = "Open Kestrin";
    open.command = Command::showMain;
    menu.push_back(open);
    bool first = true;
    for (const model::Device& device : devices) {
        if (!device.isIntercom()) continue;
        // Added with the first intercom instead of ahead of the loop, so a list without intercoms
        // doesn't put two separators in a row. One intercom among three devices gives: open,
        // separator, door, separator, login, separator, quit.
        if (first) menu.push_back(MenuItem::separatorItem());
        first = false;
        MenuItem door;
        door.title =
            "Open Door \u2013 " + device.label() + "\u2026";
        door.command = Command::openDoor;
        // The door items share one command, so the id is what tells them apart.
        door.deviceID = device.id;
        menu.push_back(door);
    }
    menu.push_back(MenuItem::separatorItem());
    MenuItem login;
    login.title = "Start at Login";
    login.command = Command::toggleStartAtLogin;
    login.checkable = true;
    login.checked = startsAtLogin;
    login.tooltip = "Starts Kestrin in the system tray when you log in, so you never miss the "
                    "doorbell";
    menu.push_back(login);
    menu.push_back(MenuItem::separatorItem());
    MenuItem quit;
    quit.title = "Quit Kestrin";
    quit.command = Command::quit;
    quit.shortcut = "Ctrl+Q";
    menu.push_back(quit);
    return menu;
}

CloseDecision closeDecision(bool hasDoorStations, bool toldBefore, bool trayAvailable)
{
    CloseDecision decision;
    // The defaults stand here: quit, with no notice, whatever the other two flags say.
    if (!hasDoorStations) return decision;
    decision.action =
        trayAvailable ? CloseDecision::Action::hideInTray : CloseDecision::Action::minimize;
    // The action is already chosen at this point, so a user who was told before loses just the
    // notice: (true, true, false) still gives minimize.
    if (toldBefore) return decision;
    if (trayAvailable) {
        decision.notice = Alert{"Kestrin is still running in the system tray",
                                "It keeps listening for your doorbell. Click the camera icon in "
                                "the system tray to open it again, or choose Quit there to stop "
                                "it."};
    } else {
        decision.notice = Alert{"Kestrin is still running",
                                "It keeps listening for your doorbell. This desktop shows no "
                                "system tray, so the window stays minimized: open it again from "
                                "the taskbar or the window list, or choose Quit Kestrin in its "
                                "Kestrin menu to stop it."};
    }
    return decision;
}

std::optional<Alert> loginOffer(bool startsAtLogin, bool offeredBefore)
{
    if (startsAtLogin || offeredBefore) return std::nullopt;
    return Alert{"Start Kestrin when you log in?",
                 "The app can only hear your doorbell while it's running. With this on, it "
                 "starts quietly in the system tray every time you log in. You can change it "
                 "later from the system tray icon."};
}

} // namespace kestrin::window
