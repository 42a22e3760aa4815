#pragma once

#include "model/Device.h"
#include "window/DoorCalls.h"
#include "window/MainWindowModel.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// A picture in 8-bit grey, as the QR reader takes it.
struct GreyPicture {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    std::size_t stride = 0; // bytes per row
};

// What the device editor opens with.
struct EditorRequest {
    model::Device device;
    std::string password;
    bool isNew = true;
    std::optional<std::string> notice;
};

// What the viewer asks of the skin beyond the wall: the call banner, questions, the sheets of
// the device flows, the window itself. Every call comes on the main thread; the skin answers
// gestures by calling the viewer back, never from inside these calls.
class ViewerSkin : public WallSkin
{
public:
    // The call banner floating over the wall, and the ring.
    virtual void showBanner(const Banner& banner) = 0;
    virtual void setBannerText(const std::string& text) = 0;
    virtual void hideBanner() = 0;
    virtual void playRingSound() = 0;
    // Shows the window, restored and in front; `urgent` also asks the desktop to flag it until
    // the user looks at it.
    virtual void bringToFront(bool urgent) = 0;
    // A window-modal question; `answered` runs once with whether the user chose to proceed.
    virtual void confirm(const Confirmation& question,
                         std::function<void(bool proceed)> answered) = 0;

    // The sheets of the device flows, one at a time, window-modal; the skin reports each one's
    // closing with `DeviceFlows::sheetClosed`.
    virtual void openEditor(const EditorRequest& request) = 0;
    virtual void openDiscovery(bool firstLaunch) = 0;
    // A file chooser for a picture of a QR code; the skin reads the chosen file and hands it to
    // `DeviceFlows::qrPictureRead` or `qrPictureUnreadable`.
    virtual void chooseQRPicture() = 0;
    // The picture on the clipboard, if it holds one.
    virtual std::optional<GreyPicture> clipboardPicture() = 0;

    // What the menus show changed (start at login).
    virtual void menusChanged() = 0;

    // Camera events: the list changed (the Events window redraws when shown); the Events
    // window is asked for; the recordings of a camera at a moment.
    virtual void eventsChanged() = 0;
    virtual void showEvents() = 0;
    virtual void openRecordingsAt(const model::Device& device, int channel,
                                  Clock::TimePoint at) = 0;
};

} // namespace kestrin::window
