#pragma once

#include "base/Dispatch.h"
#include "discovery/Discovery.h"
#include "window/DeviceLink.h"
#include "window/Executor.h"
#include "window/ViewerSkin.h"

#include <functional>
#include <set>
#include <string>

namespace kestrin::model {
class DeviceStore;
}

namespace kestrin::window {

// Adding, editing and removing devices: the editor, the discovery window, the QR import, the
// first start, and the channel lists read at start. One sheet at a time is open; a flow that
// hands over to another (discovery to the editor) opens the next once the first has closed.
// Main thread.
class DeviceFlows
{
public:
    // Everything passed in outlives the flows.
    DeviceFlows(model::DeviceStore& store, DeviceCatalog& catalog, MainWindowModel& wall,
                ViewerSkin& skin, Executor& executor, DeviceLink& devices);

    // A device was saved (the viewer offers start at login for a door station).
    std::function<void(const model::Device& saved)> onSaved;

    // Gestures.
    void add();
    void edit(const std::string& deviceID);
    // Asks first.
    void remove(const std::string& deviceID);
    void discover();
    void qrFromFile();
    void qrFromClipboard();

    // At a start that shows the window (not one in the background): what the store could not
    // read, and on a first start the discovery window as a welcome.
    void windowReady();

    // The sheets' answers.
    void sheetClosed();
    void save(const model::Device& device, const std::string& password, bool isNew);
    void foundChosen(const discovery::Discovery::Found& found);
    void manualChosen();
    void qrPictureRead(const GreyPicture& picture);
    void qrPictureUnreadable(long long width, long long height, long long limitBytes,
                             const std::string& readerError);

    // Reads the recorders' and cameras' channel lists off the main thread and stores what
    // still fits the device it was asked for.
    void refreshChannelLists();

    bool hasSheet() const { return m_sheetOpen; }
    // The hosts of the saved devices: a device found there is already added.
    std::set<std::string> storedHosts() const;

private:
    void openEditor(EditorRequest request);
    void openSheet(const std::function<void()>& open);
    // Runs `next` at once, or after the open sheet has closed.
    void afterSheet(std::function<void()> next);

    model::DeviceStore& m_store;
    DeviceCatalog& m_catalog;
    MainWindowModel& m_wall;
    ViewerSkin& m_skin;
    Executor& m_executor;
    DeviceLink& m_devices;
    bool m_sheetOpen = false;
    std::function<void()> m_afterSheet;
    Lifetime m_lifetime;
};

} // namespace kestrin::window
