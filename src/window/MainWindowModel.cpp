/*
 * Turns what the user does in the main window into changes of the wall's state, and that state
 * into what tiles and skin show. Gestures and menu commands change m_state, then refresh() plans
 * the wall anew, hands each tile its plan, passes the whole to the skin and saves the state. Three
 * things live beside the plan and must be ended in time: the one audible tile, the PTZ movements
 * being held and the queue of alerts. Calls and doors are left to CallControl, and commands that
 * run() does not carry out are returned to its caller.
 */
#include "window/MainWindowModel.h"

#include "base/UserFolders.h"
#include "streaming/FrameGrabber.h"
#include "window/DeviceCatalog.h"

#include <algorithm>

namespace kestrin::window {

PTZMover devicePTZMover()
{
    // onError is empty for a stop, since movePTZ() fills it in only when a movement starts.
    return
        [](const PTZTarget& target, bool start, std::function<void(const std::string&)> onError) {
            ptz::PTZ::move(target.device, target.password, target.channel, target.direction, start,
                           std::move(onError));
        };
}

namespace {

// The wall's side of its tiles: their gestures become the model's.
class WallTiles final : public TileOwner
{
public:
    explicit WallTiles(MainWindowModel& model) : m_model(model) {}

    void tileGesture(int tile, TileGesture gesture) override
    {
        switch (gesture) {
        case TileGesture::click:
            m_model.tileClicked(tile);
            return;
        case TileGesture::doubleClick:
            m_model.tileDoubleClicked(tile);
            return;
        case TileGesture::talk:
            m_model.tileTalk(tile);
            return;
        case TileGesture::openDoor:
            m_model.tileOpenDoor(tile);
            return;
        // Snapshot and playback go through run() with the tile as tag, so a tile's button and its
        // menu entry take the same path.
        case TileGesture::snapshot:
            run(Command::snapshotTile, tile);
            return;
        case TileGesture::playback:
            run(Command::playbackTile, tile);
            return;
        case TileGesture::listen:
            m_model.tileListen(tile);
            return;
        }
    }
    void tilePTZ(int tile, ptz::PTZDirection direction, bool pressed) override
    {
        m_model.tilePTZ(tile, direction, pressed);
    }
    bool tileDropped(int tile, const DropPayload& payload) override
    {
        return m_model.tileDropped(tile, payload);
    }
    // Wall tiles retry by themselves and need no one to hear of their pictures.
    void tileFirstFrame(int) override {}
    void tileEnded(int, const RTSPError&) override {}
    // A camera whose back channel could not be checked is asked again once its stream plays.
    void tilePlaying(int tile, const std::optional<std::string>&) override
    {
        // This reads the current plan, so a tile that has been emptied or hidden since its stream
        // started reports nothing.
        const TilePlan& plan = m_model.plan().tiles.at(static_cast<std::size_t>(tile));
        if (plan.plays && m_model.streamPlays) m_model.streamPlays(plan.deviceID);
    }
    void tileAudioChanged(int tile) override { m_model.tileAudioChanged(tile); }

private:
    void run(Command command, int tile)
    {
        MenuItem item;
        item.command = command;
        item.tag = tile;
        m_model.run(item);
    }

    MainWindowModel& m_model;
};

} // namespace

MainWindowModel::MainWindowModel(DeviceCatalog& catalog, SettingsStore& settings, WallSkin& skin,
                                 CallControl& calls, Clock& clock, Executor& executor,
                                 streaming::StreamFactory streams, PTZMover movePTZ)
    : m_catalog(catalog), m_settings(settings), m_skin(skin), m_calls(calls),
      m_movePTZ(std::move(movePTZ)), m_stateStore(settings),
      m_tileOwner(std::make_unique<WallTiles>(*this))
{
    // Only objects are set up here. The tiles receive the restored state with the first refresh(),
    // not in this constructor.
    for (int i = 0; i < WallState::kTileCount; ++i) {
        auto& tile = m_tiles[static_cast<std::size_t>(i)];
        tile = std::make_unique<TileController>(i, TileController::Mode::wall, streams, clock,
                                                executor);
        tile->setOwner(m_tileOwner.get());
    }
    m_stateStore.restore(m_state, m_views);
    m_sidebar.reload(m_catalog.devices());
}

// The sound server's stream goes while its owner still runs.
MainWindowModel::~MainWindowModel()
{
    // mute() also tells the tile to stop listening, so it has to run while the tiles still exist,
    // before the members are destroyed.
    mute();
}

void MainWindowModel::presentCamera(const std::string& deviceID, int channel)
{
    m_state.showAll(m_catalog, deviceID);
    m_state.focusDevice(deviceID, channel);
    refresh();
}

void MainWindowModel::eventsChanged()
{
    for (std::size_t i = 0; i < m_tiles.size(); ++i) {
        const TilePlan& plan = m_plan.tiles[i];
        // A tile that plays nothing gets an empty badge, which clears the one its previous camera
        // left.
        EventBadge badge;
        if (plan.plays && eventBadges) badge = eventBadges(plan.deviceID, plan.channel);
        m_tiles[i]->setEventBadge(std::move(badge));
    }
}

const WallPlan& MainWindowModel::refresh()
{
    // The plan is replaced first because everything below reads m_plan: the badges, the check
    // whether the audible tile still shows its camera, and the skin. Any change of m_state must be
    // followed by this call, or the screen and the saved state fall behind.
    m_plan = planWall(m_state, m_catalog, m_showing, talkDeviceID(), talksBack);
    for (std::size_t i = 0; i < m_tiles.size(); ++i)
        m_tiles[i]->apply(m_plan.tiles[i]);
    eventsChanged();
    keepAudible();
    m_skin.applyPlan(m_plan);
    m_stateStore.save(m_state, m_views);
    return m_plan;
}

void MainWindowModel::windowMinimized()
{
    // Set before hanging up, so that a refresh during the hang-up already plans for a hidden
    // window.
    m_showing = false;
    if (talkDeviceID()) m_calls.hangUp();
    // The buttons are gone with the window, so their releases may not come; each held movement is
    // stopped here or its camera would keep turning.
    for (const auto& target : m_ptz.releaseAll())
        movePTZ(target, false);
    refresh();
}

void MainWindowModel::windowRestored()
{
    setShowing(true);
}

void MainWindowModel::setShowing(bool showing)
{
    m_showing = showing;
    refresh();
}

void MainWindowModel::storeChanged()
{
    m_sidebar.reload(m_catalog.devices());
    refresh();
    m_skin.devicesChanged();
}

void MainWindowModel::layoutChanged(int segment)
{
    m_state.setLayoutSegment(segment);
    refresh();
}

void MainWindowModel::pageClicked(int segment)
{
    // Segment 0 goes back and any other goes forward. When there is no page to turn to, the sound
    // and the plan are left alone.
    if (segment == 0 ? m_state.previousPage() : m_state.nextPage()) {
        mute();
        refresh();
    }
}

void MainWindowModel::tileClicked(int tile)
{
    m_state.select(tile);
    refresh();
}

void MainWindowModel::tileDoubleClicked(int tile)
{
    m_state.toggleMaximize(tile);
    refresh();
}

bool MainWindowModel::tileDropped(int tile, const DropPayload& payload)
{
    const bool accepted = m_state.drop(tile, payload, m_catalog);
    // Even a refused drop may have returned an enlarged tile to the grid.
    refresh();
    return accepted;
}

void MainWindowModel::tileTalk(int tile)
{
    // The slot says which device is meant, the plan what the tile currently offers. The plan is
    // indexed only after isTile() has accepted the number. A door station may talk whatever its
    // plan says; another device needs talksBack.
    const auto slot = m_state.slot(tile);
    const TilePlan* plan =
        m_state.isTile(tile) ? &m_plan.tiles[static_cast<std::size_t>(tile)] : nullptr;
    // A camera talks only while its tile shows the talk button.
    const model::Device* device = slot ? m_catalog.find(slot->deviceID) : nullptr;
    if (!device || (!device->isIntercom() && !(plan && plan->talksBack))) return;
    m_calls.toggleTalk(slot->deviceID);
}

void MainWindowModel::tileOpenDoor(int tile)
{
    const auto slot = m_state.slot(tile);
    // The second argument asks for confirmation. It is false only during a call with this very
    // station; without a call, or in a call with another one, the user is asked.
    if (slot) m_calls.openDoor(slot->deviceID, talkDeviceID() != slot->deviceID);
}

void MainWindowModel::tilePTZ(int tile, ptz::PTZDirection direction, bool pressed)
{
    if (!pressed) {
        // The stop goes to the target remembered at the press, not to the tile's present slot: the
        // tile may have been given another camera while the button was held.
        if (auto target = m_ptz.release(tile, direction)) movePTZ(*target, false);
        return;
    }
    const auto slot = m_state.isTile(tile) ? m_state.slot(tile) : std::nullopt;
    if (!slot || slot->channel < 1) return;
    const model::Device* device = m_catalog.find(slot->deviceID);
    if (!device) return;
    PTZTarget target{*device, m_catalog.password(device->id), slot->channel, direction, tile};
    // A press can displace a movement that is still held. That one is stopped before the new one
    // starts, since its own release will no longer find it.
    if (auto stale = m_ptz.press(target)) movePTZ(*stale, false);
    movePTZ(target, true);
}

void MainWindowModel::movePTZ(const PTZTarget& target, bool start)
{
    std::function<void(const std::string&)> onError;
    // Only a failed start is reported; a stop is sent without an error handler. The guard drops an
    // answer that arrives after this model is gone.
    if (start) {
        const int tile = target.tile;
        onError = m_lifetime.guard([this, tile](const std::string& message) {
            // Only the pad of the tile that failed closes; other tiles may be moving fine.
            m_tiles[static_cast<std::size_t>(tile)]->setShowsPTZ(false);
            alert(ptzErrorAlert(message));
        });
    }
    m_movePTZ(target, start, std::move(onError));
}

void MainWindowModel::tileListen(int tile)
{
    // Listening to the tile already heard switches it off.
    if (m_audible && m_audible->tile == tile) {
        mute();
        return;
    }
    if (!m_state.isTile(tile)) return;
    const TilePlan& plan = m_plan.tiles[static_cast<std::size_t>(tile)];
    TileController& controller = *m_tiles[static_cast<std::size_t>(tile)];
    // A call's audio wins; a tile without audio has nothing to be heard.
    if (!plan.plays || talkDeviceID() ||
        controller.listenOffer() != streaming::ListenOffer::supported) {
        return;
    }
    // There is one speaker, so the tile heard before is told to stop before another takes over.
    mute();
    // Device and channel are kept with the tile number so that keepAudible() notices when another
    // camera moves into the same tile.
    m_audible = Audible{tile, plan.deviceID, plan.channel};
    controller.setListening(true);
    if (m_listenOutput) {
        // Volumes are stored in percent and played as a fraction: 45 becomes 0.45.
        m_listenOutput->play(controller.heardAudio(), listenVolume(tile) / 100.0);
    }
}

void MainWindowModel::tileAudioChanged(int tile)
{
    // Audio that cannot be played keeps no sound stream open; the tile says why.
    if (m_audible && m_audible->tile == tile &&
        !m_tiles[static_cast<std::size_t>(tile)]->audioNote().empty()) {
        mute();
    }
}

void MainWindowModel::mute()
{
    if (!m_audible) return;
    const int tile = m_audible->tile;
    // Cleared before the tile is told, so that an audio change it reports in response finds
    // nothing audible and does not enter mute() again.
    m_audible.reset();
    if (m_listenOutput) m_listenOutput->stop();
    m_tiles[static_cast<std::size_t>(tile)]->setListening(false);
}

std::optional<int> MainWindowModel::audibleTile() const
{
    if (!m_audible) return std::nullopt;
    return m_audible->tile;
}

void MainWindowModel::keepAudible()
{
    if (!m_audible) return;
    const TilePlan& plan = m_plan.tiles[static_cast<std::size_t>(m_audible->tile)];
    // A tile plays only while it is on screen in a shown window.
    const bool chosen =
        plan.plays && plan.deviceID == m_audible->deviceID && plan.channel == m_audible->channel;
    // Runs with every refresh: sound ends as soon as its camera leaves the tile, the tile stops
    // playing or a call begins. It does not resume by itself when the call is over.
    if (!chosen || talkDeviceID()) mute();
}

std::string MainWindowModel::volumeKey(const std::string& deviceID, int channel)
{
    // The volume belongs to the camera, not to the tile, and so follows it around the wall.
    // Channel 2 of device "a1" has the key "listenVolume.a1.2".
    return "listenVolume." + deviceID + "." + std::to_string(channel);
}

int MainWindowModel::listenVolume(int tile) const
{
    const auto slot = m_state.isTile(tile) ? m_state.slot(tile) : std::nullopt;
    if (!slot) return kDefaultVolume;
    const auto stored = m_settings.integer(volumeKey(slot->deviceID, slot->channel));
    // The setting is limited while still a long long, before it is narrowed to int: a stored 150
    // gives 100, and a missing one the default.
    return static_cast<int>(std::clamp<long long>(stored.value_or(kDefaultVolume), 0, 100));
}

void MainWindowModel::setListenVolume(int tile, int percent)
{
    const auto slot = m_state.isTile(tile) ? m_state.slot(tile) : std::nullopt;
    if (!slot) return;
    percent = std::clamp(percent, 0, 100);
    // Stored even while the tile is silent, to be used the next time it is listened to; the
    // speaker is adjusted only if this tile is the one heard.
    m_settings.setInteger(volumeKey(slot->deviceID, slot->channel), percent);
    if (m_audible && m_audible->tile == tile && m_listenOutput) {
        m_listenOutput->setVolume(percent / 100.0);
    }
}

void MainWindowModel::sidebarDoubleClicked(const std::optional<SidebarNode>& node)
{
    const auto action = m_sidebar.doubleClick(node);
    switch (action.kind) {
    case SidebarDoubleClick::Kind::nothing:
        return;
    case SidebarDoubleClick::Kind::showAll:
        showAll(action.deviceID);
        return;
    case SidebarDoubleClick::Kind::placeChannel:
        // The device may have been removed since the sidebar was loaded.
        if (!m_catalog.find(action.deviceID)) return;
        m_state.placeInSelectedTile(Slot{action.deviceID, action.channel});
        refresh();
        return;
    }
}

void MainWindowModel::presentRing(const std::string& deviceID)
{
    // The visitor is heard, not a camera.
    mute();
    m_state.showAll(m_catalog, deviceID);
    m_state.focusDevice(deviceID);
    refresh();
}

void MainWindowModel::showAll(const std::string& deviceID)
{
    // Without a change there is nothing to plan or save.
    if (m_state.showAll(m_catalog, deviceID)) refresh();
}

bool MainWindowModel::run(const MenuItem& item)
{
    // True means the command was dealt with here, even if it came to nothing, such as a beep or a
    // view index that no longer exists. False leaves it to the caller.
    switch (item.command) {
    case Command::setLayout:
        m_state.setLayout(item.tag);
        refresh();
        return true;
    case Command::previousPage:
    case Command::nextPage:
        pageClicked(item.command == Command::previousPage ? 0 : 1);
        return true;
    case Command::toggleListen:
        tileListen(item.tag);
        return true;
    case Command::setListenVolume:
        setListenVolume(item.tag, item.value);
        return true;
    case Command::toggleHD:
        m_state.toggleHD();
        refresh();
        return true;
    case Command::clearAll:
        m_state.clearAll();
        refresh();
        return true;
    case Command::maximizeTile:
        m_state.toggleMaximize(item.tag);
        refresh();
        return true;
    case Command::closeTile:
        m_state.closeTile(item.tag);
        refresh();
        return true;
    case Command::saveSnapshot:
        if (const auto tile = snapshotTile(m_state)) {
            requestSnapshot(*tile);
        } else {
            m_skin.beep();
        }
        return true;
    case Command::snapshotTile:
        requestSnapshot(item.tag);
        return true;
    case Command::toggleRecording:
        // The test is whether there is a tile at all, not whether its number is nonzero, so tile 0
        // records as well. An explicit tag is checked by toggleRecording().
        if (const auto tile = item.tag == kSelectedTile ? recordingTile() : item.tag) {
            toggleRecording(*tile);
        } else {
            m_skin.beep();
        }
        return true;
    case Command::playRecordings:
        // An enlarged tile takes precedence over the selected one.
        openPlayback(m_state.maximized().value_or(m_state.selected()));
        return true;
    case Command::playbackTile:
        openPlayback(item.tag);
        return true;
    case Command::saveView:
        // The skin shows the name dialog from `beginSaveView`.
        return false;
    case Command::applyView:
        applyView(item.tag);
        return true;
    case Command::deleteView:
        deleteView(item.tag);
        return true;
    case Command::showAllCameras:
        showAll(item.deviceID);
        return true;
    case Command::talk:
        m_calls.toggleTalk(item.deviceID);
        return true;
    case Command::openDoor:
        // The tile menu's and the tray's "Open Door…" always ask: neither sits beside the
        // station's picture and voice the way the banner and the tile's own button do.
        m_calls.openDoor(item.deviceID, true);
        return true;
    // These are listed rather than caught by a default, so that a compiler checking switches over
    // enums can point out a command added later.
    case Command::addDevice:
    case Command::discover:
    case Command::qrFromFile:
    case Command::qrFromClipboard:
    case Command::editSelectedDevice:
    case Command::removeSelectedDevice:
    case Command::editDevice:
    case Command::removeDevice:
    case Command::toggleStartAtLogin:
    case Command::showEvents:
    case Command::none:
    case Command::about:
    case Command::showMain:
    case Command::quit:
    case Command::closeWindow:
    case Command::undo:
    case Command::redo:
    case Command::cut:
    case Command::copy:
    case Command::paste:
    case Command::selectAll:
    case Command::toggleFullScreen:
    case Command::minimize:
    case Command::zoom:
    case Command::togglePTZ:
    case Command::resetZoom:
        return false;
    }
    // Reached only by a value that is none of the enumerators.
    return false;
}

std::vector<MenuItem> MainWindowModel::tileMenu(int tile, const TileFacts& facts) const
{
    // The caller's facts are kept, but for a real tile its sound and talk-back facts are
    // overwritten from the controller and the plan, which know the current ones.
    TileFacts all = facts;
    if (m_state.isTile(tile)) {
        const TileController& controller = *m_tiles[static_cast<std::size_t>(tile)];
        all.listenOffer = controller.listenOffer();
        all.listening = controller.isListening();
        all.audioNote = controller.audioNote();
        all.volume = listenVolume(tile);
        all.talksBack = m_plan.tiles[static_cast<std::size_t>(tile)].talksBack;
    }
    // The namespace is spelled out because the member of the same name hides the free function.
    return window::tileMenu(m_state, tile, m_catalog, all, talkDeviceID());
}

std::vector<MenuItem> MainWindowModel::viewsMenu() const
{
    return window::viewsMenu(m_views);
}

std::vector<MenuItem> MainWindowModel::viewKeys() const
{
    return window::viewKeys(m_views);
}

std::vector<MenuItem> MainWindowModel::sidebarMenu(const std::optional<SidebarNode>& clicked) const
{
    return m_sidebar.contextMenu(clicked, m_catalog);
}

SaveViewPrompt MainWindowModel::beginSaveView()
{
    auto prompt = saveViewPrompt(m_state);
    // When the wall cannot be saved, the user is told here; the caller opens its name dialog only
    // if asksForName is set.
    if (!prompt.asksForName) alert(Alert{prompt.message, prompt.informative});
    return prompt;
}

void MainWindowModel::saveView(std::string_view typedName)
{
    // A refresh, not only a write: the skin binds the view keys when it applies a plan, and a
    // view saved or replaced now must answer its key at once.
    if (m_views.save(typedName, m_state) != SavedViews::SaveResult::ignored) refresh();
}

void MainWindowModel::applyView(int index)
{
    // A negative index has to be refused before the cast, which would turn it into a huge unsigned
    // number.
    if (index < 0) return;
    const SavedView* view = m_views.at(static_cast<std::size_t>(index));
    if (!view) return;
    m_state.applyView(view->slots, view->layout);
    refresh();
}

void MainWindowModel::deleteView(int index)
{
    if (index < 0) return;
    // The refresh both stores the shorter list and lets the skin bind the view keys again.
    if (m_views.remove(static_cast<std::size_t>(index))) refresh();
}

std::optional<int> MainWindowModel::recordingTile() const
{
    // Recording picks its tile by the same rule as the snapshot command, so both act on the same
    // camera.
    return snapshotTile(m_state);
}

void MainWindowModel::toggleRecording(int tile)
{
    if (!m_state.isTile(tile)) return;
    TileController& controller = *m_tiles[static_cast<std::size_t>(tile)];
    // A running recording is stopped before any folder is worked out, so the same command ends
    // what it began.
    if (controller.isRecording()) {
        controller.stopRecording();
        return;
    }
    // An unset clipFolder means the folder "Kestrin" within the user's videos.
    const auto folder = clipFolder.empty() ? folders::videos() / "Kestrin" : clipFolder;
    if (!controller.startRecording(folder)) m_skin.beep();
}

void MainWindowModel::requestSnapshot(int tile)
{
    // The tile number may come from a menu item's tag and is used as an index into both m_plan and
    // m_tiles below, so it is checked first.
    if (tile < 0 || tile >= WallState::kTileCount) return;
    // The title is fixed now: the tile may show another camera by the time the picture decodes.
    SnapshotRequest request{tile, m_plan.tiles[static_cast<std::size_t>(tile)].title};
    // The controller drops the answer once it is gone, and it goes with this model.
    m_tiles[static_cast<std::size_t>(tile)]->snapshot(
        [this, request](const std::optional<streaming::Image>& image) {
            snapshotDelivered(request, image);
        });
}

void MainWindowModel::snapshotDelivered(const SnapshotRequest& request,
                                        const std::optional<streaming::Image>& image)
{
    // Uses the model's own saver; the other overload takes one from its caller.
    snapshotDelivered(request, image, snapshotSaver);
}

void MainWindowModel::snapshotDelivered(const SnapshotRequest& request,
                                        const std::optional<streaming::Image>& image,
                                        const SnapshotSaver& save)
{
    auto result = finishSnapshot(image, request, save);
    if (result.alert) {
        alert(std::move(*result.alert));
    } else {
        // A saved picture is announced through the calls because they own the banner, which may be
        // showing a ring or a conversation at that moment.
        m_calls.flashBanner(result.banner);
    }
}

void MainWindowModel::openPlayback(int tile)
{
    auto decision = decidePlayback(m_state, tile, m_catalog);
    // The alert goes first; a decision with neither alert nor device does nothing.
    if (decision.alert) {
        alert(std::move(*decision.alert));
    } else if (decision.device) {
        m_skin.openPlayback(*decision.device, decision.channel);
    }
}

void MainWindowModel::alert(Alert alert)
{
    // One alert is shown at a time. push() tells whether this one can appear now; otherwise it
    // waits in the queue for alertDismissed().
    if (m_alerts.push(alert)) m_skin.showAlert(alert);
}

void MainWindowModel::alertDismissed()
{
    // The skin must report every closed alert here, or those waiting behind it would never appear.
    const Alert* next = m_alerts.dismiss();
    if (next) m_skin.showAlert(*next);
}

std::vector<ChannelListQuery> MainWindowModel::channelListQueries()
{
    return window::channelListQueries(m_catalog);
}

bool MainWindowModel::acceptsChannelList(const ChannelListQuery& query) const
{
    // The answer to a query arrives later, so the device as it was asked is compared with the
    // catalog's present entry, which is null if it has been removed meanwhile.
    return shouldApplyChannelList(query.device, m_catalog.find(query.device.id));
}

std::optional<std::string> MainWindowModel::talkDeviceID() const
{
    return m_calls.talkDeviceID();
}

} // namespace kestrin::window
