/*
 * Runs the dialogs for adding, editing, finding and removing devices, and carries their results
 * into the store and the wall. One flag, `m_sheetOpen`, admits one sheet at a time: a request to
 * open another meanwhile is dropped. A step that must follow the current sheet is parked in
 * `m_afterSheet` and runs from `sheetClosed`, so the flag stays set until that call comes. Channel
 * lists are read on the executor, and their results return to the main thread before they touch
 * the store or the wall.
 */
#include "window/DeviceFlows.h"

#include "discovery/QRImport.h"
#include "model/DeviceStore.h"
#include "window/DiscoveryList.h"

namespace kestrin::window {

DeviceFlows::DeviceFlows(model::DeviceStore& store, DeviceCatalog& catalog, MainWindowModel& wall,
                         ViewerSkin& skin, Executor& executor, DeviceLink& devices)
    : m_store(store), m_catalog(catalog), m_wall(wall), m_skin(skin), m_executor(executor),
      m_devices(devices)
{
}

void DeviceFlows::add()
{
    openEditor({model::Device(), "", true, std::nullopt});
}

void DeviceFlows::edit(const std::string& deviceID)
{
    if (const auto device = m_store.device(deviceID)) {
        openEditor({*device, m_store.password(deviceID), false, std::nullopt});
    }
}

void DeviceFlows::remove(const std::string& deviceID)
{
    const auto device = m_store.device(deviceID);
    // Checked here because this confirmation does not pass through `openSheet`. An unknown device
    // leaves the flag untouched.
    if (!device || m_sheetOpen) return;
    m_sheetOpen = true;
    m_skin.confirm({"Remove \u201C" + device->label() + "\u201D?",
                    "Its saved address and password will be deleted from this computer.", "Remove",
                    "Cancel", true},
                   m_lifetime.guard([this, deviceID](bool proceed) {
                       // Comes before the answer is looked at, so that declining frees the flag
                       // too.
                       sheetClosed();
                       if (!proceed) return;
                       // The store may refuse (a locked keyring): the tiles keep the device then.
                       const auto error = m_store.remove(deviceID);
                       // The store's content decides, not the error: a removal can report an error
                       // although the device is gone, and then the tiles go and the alert still
                       // shows.
                       if (!m_store.device(deviceID)) {
                           m_wall.deviceRemoving(deviceID);
                           m_wall.refresh();
                       }
                       if (error)
                           m_wall.alert({"The device could not be removed.", error->message});
                   }));
}

void DeviceFlows::discover()
{
    openSheet([this] { m_skin.openDiscovery(false); });
}

void DeviceFlows::qrFromFile()
{
    openSheet([this] { m_skin.chooseQRPicture(); });
}

void DeviceFlows::qrFromClipboard()
{
    const auto picture = m_skin.clipboardPicture();
    if (!picture) {
        m_wall.alert({"No image in the clipboard",
                      "Copy a picture of the QR code first (for example with your desktop's "
                      "screenshot tool, copying a part of the screen), then try again."});
        return;
    }
    qrPictureRead(*picture);
}

void DeviceFlows::windowReady()
{
    // After the window has come up: the welcome is a sheet on it.
    Dispatch::main(m_lifetime.token(), [this] {
        if (const auto& notice = m_store.loadNotice()) {
            m_wall.alert({notice->message, notice->informative});
        }
        // An empty list that is only empty because the file could not be read is not a
        // first start.
        if (m_store.devices().empty() && !m_store.listUnreadable() && !m_sheetOpen &&
            m_wall.isShowing()) {
            openSheet([this] { m_skin.openDiscovery(true); });
        }
    });
}

void DeviceFlows::sheetClosed()
{
    m_sheetOpen = false;
    // The flag is already cleared, so the parked step may open a sheet itself. The slot is emptied
    // before the call because a moved-from std::function has no guaranteed state, and because the
    // step may park another one.
    if (auto next = std::move(m_afterSheet)) {
        m_afterSheet = nullptr;
        next();
    }
}

void DeviceFlows::save(const model::Device& device, const std::string& password, bool isNew)
{
    const auto error = m_store.save(device, password);
    // Runs even after an error, and before the alert.
    m_wall.deviceSaved(device.id, isNew);
    // The device is in the list either way; the user must hear when its password or the list
    // itself did not reach the disk or the keyring.
    if (error) m_wall.alert({"The device could not be saved completely.", error->message});
    if (onSaved) onSaved(device);
}

void DeviceFlows::foundChosen(const discovery::Discovery::Found& found)
{
    // The device is built now, since `found` is only a reference. Opening the editor directly
    // would be dropped while the discovery sheet is up: parked, it runs once `sheetClosed` has set
    // the flag to false, and `openSheet` then sets it to true again.
    afterSheet([this, device = deviceFromFound(found)] {
        openEditor({device, "", true, std::string(kFoundNotice)});
    });
}

void DeviceFlows::manualChosen()
{
    afterSheet([this] { add(); });
}

void DeviceFlows::qrPictureRead(const GreyPicture& picture)
{
    // Decoded at once, so that the parked step holds the code texts and not the caller's picture.
    // Of several codes only the first is used.
    const auto codes = discovery::QRImport::codes(picture.pixels.data(), picture.width,
                                                  picture.height, picture.stride);
    afterSheet([this, codes] {
        if (codes.empty()) {
            m_wall.alert({"No QR code found",
                          "Make sure the QR code is sharp and fills a good part of the picture."});
            return;
        }
        auto result = discovery::QRImport::parse(codes.front());
        openEditor({result.device, result.password, true, result.notice});
    });
}

void DeviceFlows::qrPictureUnreadable(long long width, long long height, long long limitBytes,
                                      const std::string& readerError)
{
    afterSheet([this, alert = unreadablePictureAlert(width, height, limitBytes, readerError)] {
        m_wall.alert(alert);
    });
}

void DeviceFlows::refreshChannelLists()
{
    // Each query is a copy, which the task then takes over by move.
    for (ChannelListQuery query : m_wall.channelListQueries()) {
        // The worker touches only the device link, which outlives the flows.
        m_executor.background(
            Priority::utility,
            [this, &devices = m_devices, token = m_lifetime.token(), query = std::move(query)] {
                // Off the main thread, `this` is only passed on to the inner lambda and must not
                // be dereferenced here. An exception counts as no list, which leaves the stored
                // names as they are.
                std::optional<model::ChannelList> list;
                try {
                    list = devices.readChannelList(query.device, query.password);
                } catch (...) {
                    list.reset();
                }
                if (!list) return;
                Dispatch::main(token, [this, query, list = *list] {
                    // Asked again on arrival, because the wall may have changed during the
                    // reading.
                    if (!m_wall.acceptsChannelList(query)) return;
                    // The names show at once either way; a failed write would lose them at the
                    // next start, which the user should hear about.
                    if (auto error = m_store.update(query.device.id, list)) {
                        m_wall.alert({"The camera names could not be saved.", error->message});
                    }
                });
            });
    }
}

std::set<std::string> DeviceFlows::storedHosts() const
{
    std::set<std::string> hosts;
    for (const model::Device& device : m_store.devices())
        hosts.insert(device.host);
    return hosts;
}

void DeviceFlows::openEditor(EditorRequest request)
{
    // Capturing the request by reference works only because `openSheet` calls the function before
    // it returns.
    openSheet([this, &request] { m_skin.openEditor(request); });
}

void DeviceFlows::openSheet(const std::function<void()>& open)
{
    if (m_sheetOpen) return;
    m_sheetOpen = true;
    open();
}

// Runs `next` at once when no sheet is open, as for a clipboard picture. There is one slot: a
// second call before the sheet closes replaces the first.
void DeviceFlows::afterSheet(std::function<void()> next)
{
    if (!m_sheetOpen) {
        next();
        return;
    }
    m_afterSheet = std::move(next);
}

} // namespace kestrin::window
