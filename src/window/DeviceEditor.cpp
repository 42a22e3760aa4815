/*
 * Drives the form that adds or edits a device. DeviceEditorModel holds the rules: it turns entries
 * into a device, decides what must be read before saving, and tests or reads through the functions
 * in EditorServices. DeviceEditor holds the view, runs that work on the executor with copies of
 * the form, and takes the results back on the main thread. Each piece of work gets a generation
 * number, and a result whose number is no longer current is dropped. A test's findings are kept
 * only while the form still equals what was tested.
 */
#include "window/DeviceEditor.h"

#include "base/Cancellation.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/ChannelListReader.h"
#include "deviceapi/ONVIF.h"
#include "events/EventProbe.h"
#include "streaming/RTSPClient.h"
#include "window/Executor.h"

#include <algorithm>

namespace kestrin::window {

namespace {

using model::Brand;

// A whole number within [low, high], or absent.
std::optional<int> wholeNumber(const std::string& textValue, int low, int high)
{
    // The range is checked before the cast, so a number too large for int is refused instead of
    // being cut down.
    const auto number = text::readDecimal(textValue);
    if (!number || *number < low || *number > high) return std::nullopt;
    return static_cast<int>(*number);
}

bool readsChannelList(Brand brand)
{
    return model::capabilities(brand).channelList;
}

constexpr double kProbeSeconds = 12;

} // namespace

// Wires the services to the real device code. Only the ONVIF call takes a cancellation; none is
// set here, as servicesForNewWork adds one for each piece of work.
EditorServices EditorServices::real()
{
    EditorServices services;
    services.resolveONVIF = [](const model::Device& device, const std::string& password,
                               const std::shared_ptr<Cancellation>& cancel) {
        const auto streams = deviceapi::ONVIF::resolve(device.host, device.httpPort, device.rtspPort,
                                                       device.username, password, cancel);
        return ONVIFStreams{streams.main, streams.sub, streams.names};
    };
    services.probe = [](const std::string& url, const std::string& user,
                        const std::string& password, double seconds) {
        return streaming::RTSPClient::probe(url, user, password, seconds);
    };
    services.readChannelList = [](const model::Device& device, const std::string& password) {
        return deviceapi::ChannelListReader::read(device, password);
    };
    services.eventsAvailable = [](const model::Device& device, const std::string& password) {
        return events::EventProbe::available(device, password, std::chrono::seconds(5));
    };
    return services;
}

// The details a device arrives with are taken as read with the inputs it arrives with. That set is
// built from the members, as the parameters were moved from, so m_device and m_password must be
// initialised before it.
DeviceEditorModel::DeviceEditorModel(model::Device device, std::string password, bool isNew,
                                     std::optional<std::string> notice)
    : m_device(std::move(device)), m_password(std::move(password)), m_isNew(isNew),
      m_notice(std::move(notice)), m_detailsInputs(inputsOf(m_device, m_password))
{
}

DeviceEditorModel::Inputs DeviceEditorModel::inputsOf(const model::Device& device,
                                                      const std::string& password)
{
    return {device.host, device.httpPort, device.rtspPort, device.username, password};
}

EditorFields DeviceEditorModel::initialFields() const
{
    EditorFields fields;
    fields.name = m_device.name;
    fields.host = m_device.host;
    fields.rtspPort = std::to_string(m_device.rtspPort);
    fields.httpPort = std::to_string(m_device.httpPort);
    fields.user = m_device.username;
    fields.password = m_password;
    fields.channels = std::to_string(m_device.channelCount);
    fields.path = m_device.customPath;
    fields.brand = m_device.brand;
    fields.notifyEvents = m_device.notifyEvents;
    return fields;
}

// Works out which rows a brand shows and what the channels entry must say, without changing the
// model. It starts from the entry, not the stored count, so that a number already typed survives a
// change between brands other than ONVIF.
EditorRows DeviceEditorModel::rows(Brand brand, const std::string& channels) const
{
    EditorRows rows;
    rows.webPort = brand == Brand::dahua || brand == Brand::hikvision || brand == Brand::onvif;
    rows.path = brand == Brand::custom;
    rows.channels = channels;
    if (brand == Brand::onvif) {
        rows.channelsEnabled = false;
        rows.channels =
            m_device.onvifMain.empty() ? "auto" : std::to_string(m_device.onvifMain.size());
    } else if (!text::readDecimal(channels)) {
        // Coming back from ONVIF the entry may say "auto", which collect would refuse, so the
        // stored count replaces it, raised to 1 if it is 0.
        rows.channels = std::to_string(std::max(1, m_device.channelCount));
    }
    if (brand == Brand::custom) {
        rows.pathTooltip = "{ch} = channel number, {ch2} = 01, 02\u2026, {stream} = main/sub, "
                           "{sub} = 0/1. You can also paste a full rtsp:// address.";
    }
    return rows;
}

// Checks the entries and builds the device to test or save. It writes back into fields what it
// took out of a pasted stream address, so the caller must show them again. On a problem the result
// has a sentence and no device; the first problem found ends the check.
DeviceEditorModel::Collected DeviceEditorModel::collect(EditorFields& fields) const
{
    // Starting from the stored device keeps what the form has no entry for, such as channel names
    // and ONVIF addresses.
    model::Device device = m_device;
    device.brand = fields.brand;
    device.notifyEvents = fields.notifyEvents;
    std::string host(text::trimWhitespaceAndNewlines(fields.host));
    if (host.find("://") != std::string::npos) {
        // A pasted link to the device keeps only its host.
        if (const auto url = URL::parse(host); url && !url->bareHost().empty()) {
            host = url->bareHost();
        }
    }
    device.host = host;
    device.name = text::trimmed(fields.name, text::kSpacesAndTabs);
    if (device.name.empty()) device.name = device.host;
    device.username = text::trimmed(fields.user, text::kSpacesAndTabs);
    std::string path = text::trimmed(fields.path, text::kSpacesAndTabs);
    const bool pathIsAddress = text::startsWithIgnoringCase(path, "rtsp://");
    if (pathIsAddress) {
        if (const auto url = URL::parse(path);
            url && (!url->user.empty() || !url->password.empty())) {
            // A login in the address fills only entries left empty; what the user typed wins.
            if (fields.user.empty() || text::trim(fields.user, text::kSpacesAndTabs).empty()) {
                fields.user = url->user;
                device.username = url->user;
            }
            if (fields.password.empty()) fields.password = url->password;
            // If the login can't be removed, the path keeps it and the check further down refuses
            // it.
            if (const auto bare = withoutCredentials(path)) path = *bare;
            fields.path = path;
        }
    }
    device.customPath = path;

    Collected result;
    const auto fail = [&](const char* problem) {
        result.problem = problem;
        return result;
    };
    if (device.host.empty() && !(device.brand == Brand::custom && pathIsAddress)) {
        return fail("Enter the IP address or DDNS name of the device.");
    }
    if (pathIsAddress) {
        // A login the address reader could not take out would be stored in the device list
        // with its password.
        const std::string_view rest = std::string_view(path).substr(std::string_view("rtsp://").size());
        // Only the part before the first slash, question mark or hash can hold a login: after the
        // scheme, "cam/live@2" passes and "me@cam/live" is refused.
        if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
            return fail("The stream address holds a login that can't be taken out of it. Enter "
                        "the user and password in their own fields and the address without them.");
        }
    }
    const auto rtspPort = wholeNumber(fields.rtspPort.empty() ? "554" : fields.rtspPort, 1, 65535);
    if (!rtspPort) return fail("The RTSP port must be a number between 1 and 65535.");
    const auto httpPort = wholeNumber(fields.httpPort.empty() ? "80" : fields.httpPort, 1, 65535);
    if (!httpPort) return fail("The web port must be a number between 1 and 65535.");
    std::optional<int> channels;
    // With ONVIF the entry may read "auto", so it isn't parsed and the stored count stays until
    // the streams are read.
    if (device.brand != Brand::onvif) {
        channels = wholeNumber(fields.channels, 1, 256);
        if (!channels) {
            return fail("Channels must be a number: 1 for a camera, or the number of cameras on "
                        "the recorder.");
        }
    }
    if (device.brand == Brand::custom && path.empty()) {
        return fail("Enter the stream path (see the camera's manual), e.g. /live/ch{ch}.");
    }
    device.rtspPort = *rtspPort;
    device.httpPort = *httpPort;
    if (channels) device.channelCount = *channels;
    result.device = std::move(device);
    return result;
}

// Tells what must be asked of the device before a save. Stored details are good enough if there
// are any and they were read with the same inputs; an input that plays no part in the reading is
// blanked on both sides before comparing.
DeviceEditorModel::Reading DeviceEditorModel::readingBeforeSave(const model::Device& collected,
                                                                const std::string& password) const
{
    Inputs now = inputsOf(collected, password);
    Inputs known = m_detailsInputs;
    if (readsChannelList(collected.brand)) {
        // The RTSP port plays no part in reading the list.
        now.rtspPort = known.rtspPort = 0;
        // With names present, changing only the RTSP port from 554 to 8554 asks nothing; a new
        // password does, since the list is read with it.
        const bool current = !collected.channelNames.empty() && now == known;
        return current ? Reading::none : Reading::channelList;
    }
    if (collected.brand == Brand::onvif) {
        // The password plays no part in which addresses a device offers.
        now.password = known.password = {};
        const bool current = !collected.onvifMain.empty() && now == known;
        return current ? Reading::none : Reading::onvif;
    }
    return Reading::none;
}

std::string DeviceEditorModel::readingText(Reading reading)
{
    switch (reading) {
    case Reading::channelList:
        return "Reading the camera list\u2026";
    case Reading::onvif:
        return "Asking the device for its camera list (ONVIF)\u2026";
    case Reading::none:
        break;
    }
    return {};
}

namespace {

// Replaces everything known of the streams, so a device that now offers fewer channels keeps none
// of the old ones. The count follows the main streams: three of them make three channels.
void takeStreams(model::Device& device, const ONVIFStreams& streams)
{
    device.onvifMain = streams.main;
    device.onvifSub = streams.sub;
    device.channelNames = streams.names;
    device.channelCount = static_cast<int>(streams.main.size());
}

// Reads the channel list into the device. On any failure it returns nothing and leaves the device
// as it was, so test and readBeforeSave can both go on without the list.
std::optional<model::ChannelList> readChannels(model::Device& device, const std::string& password,
                                               const EditorServices& services)
{
    if (device.host.empty() || !readsChannelList(device.brand) || !services.readChannelList) {
        return std::nullopt;
    }
    std::optional<model::ChannelList> list;
    try {
        list = services.readChannelList(device, password);
    } catch (...) {
        return std::nullopt;
    }
    if (!list) return std::nullopt;
    device.channelCount = list->count;
    device.channelNames = list->names;
    // The flag is only set here, not cleared, so a device already marked as a door station stays
    // one.
    if (text::toUpperASCII(list->model).find("VTO") != std::string::npos) {
        device.isDoorStation = true;
    }
    return list;
}

} // namespace

// Works on its own copy and touches neither form nor model, so it can run off the main thread;
// mergeTest takes the findings over later. Failures end as a text in the outcome instead of being
// thrown at the executor.
EditorOutcome DeviceEditorModel::test(model::Device copy, const std::string& password,
                                      const EditorServices& services)
{
    EditorOutcome outcome;
    try {
        // The streams come first, so that the addresses asked for below are taken from a device
        // that already holds its fresh ones.
        if (copy.brand == Brand::onvif) takeStreams(copy, services.resolveONVIF(copy, password, services.cancellation));
        const auto sub = copy.streamURL(1, model::StreamQuality::sub);
        const auto main = copy.streamURL(1, model::StreamQuality::main);
        const std::optional<std::string> first = sub ? sub : main;
        if (!first) throw RTSPError("This device has no stream address for channel 1.", false);
        std::string description;
        try {
            description = services.probe(*first, copy.username, password, kProbeSeconds);
        } catch (const RTSPError& error) {
            // A second try makes sense only at a different address, and not after a refused login,
            // which it would only repeat. The refusal is recognised by its exact text, so this
            // wording must match the one the probe throws.
            const bool tryMain =
                error.message != "Wrong username or password" && main && (!sub || *main != *sub);
            if (!tryMain) throw;
            description = services.probe(*main, copy.username, password, kProbeSeconds);
        }
        outcome.text = "\u2713 It works! Channel 1: " + description + ".";
        if (copy.brand == Brand::onvif) {
            outcome.text += " Found " + std::to_string(copy.channelCount) + " channel(s).";
        }
        // Only a device with two or more channels gets this sentence. With 3 connected, 8 listed
        // and 16 in total it reads "Recorder: 3 cameras online, showing 8 of 16 channels." A list
        // that couldn't be read does not fail the test.
        if (const auto list = readChannels(copy, password, services); list && list->total >= 2) {
            outcome.text += " Recorder: ";
            if (list->connected >= 1) {
                outcome.text += std::to_string(list->connected) + " cameras online, ";
            }
            outcome.text += "showing " + std::to_string(list->count) + " of " +
                            std::to_string(list->total) + " channels.";
        }
        // Camera events: a device without them still works; the result only says so.
        if (services.eventsAvailable && !copy.isIntercom() &&
            model::capabilities(copy.brand).events != model::EventInterface::none &&
            !services.eventsAvailable(copy, password)) {
            outcome.text += " Events unavailable.";
        }
        outcome.success = true;
    } catch (const RTSPError& error) {
        outcome.text = "\u2717 " + error.message;
    } catch (...) {
        outcome.text = "\u2717 " + unexpectedError().message;
    }
    outcome.device = std::move(copy);
    return outcome;
}

// Reads the details chosen by readingBeforeSave into the device about to be saved. A missing
// channel list doesn't stop the save, as the entered count still serves; a failed ONVIF reading
// does, as the stream addresses come from it.
EditorOutcome DeviceEditorModel::readBeforeSave(Reading reading, model::Device collected,
                                                const std::string& password,
                                                const EditorServices& services)
{
    EditorOutcome outcome;
    outcome.success = true;
    if (reading == Reading::channelList) {
        (void)readChannels(collected, password, services); // a failed reading still saves
    } else if (reading == Reading::onvif) {
        try {
            takeStreams(collected, services.resolveONVIF(collected, password, services.cancellation));
        } catch (const RTSPError& error) {
            outcome.success = false;
            outcome.text = "\u2717 " + error.message;
        } catch (...) {
            outcome.success = false;
            outcome.text = "\u2717 " + unexpectedError().message;
        }
    }
    outcome.device = std::move(collected);
    return outcome;
}

// Takes the findings of a good test into the stored device and returns the new channel count for
// the form, or nothing if there was nothing to take.
std::optional<int> DeviceEditorModel::mergeTest(const EditorOutcome& outcome,
                                                const EditorFields& tested,
                                                const EditorFields& current)
{
    // Details found with other inputs than the form now holds would be saved for the wrong
    // device.
    if (!outcome.success || !(tested == current)) return std::nullopt;
    const model::Device& found = outcome.device;
    if (readsChannelList(found.brand) && !found.channelNames.empty()) {
        m_device.channelNames = found.channelNames;
        m_device.isDoorStation = found.isDoorStation;
        m_device.channelCount = found.channelCount;
    } else if (found.brand == Brand::onvif) {
        m_device.onvifMain = found.onvifMain;
        m_device.onvifSub = found.onvifSub;
        m_device.channelNames = found.channelNames;
        m_device.channelCount = found.channelCount;
    } else {
        return std::nullopt;
    }
    // Ties the details to the inputs they were found with, so that a save right after the test
    // finds them current and does not ask the device again.
    m_detailsInputs = inputsOf(found, tested.password);
    return m_device.channelCount;
}

DeviceEditor::DeviceEditor(model::Device device, std::string password, bool isNew,
                           std::optional<std::string> notice, Executor& executor,
                           EditorServices services)
    : m_model(std::move(device), std::move(password), isNew, std::move(notice)),
      m_executor(executor), m_services(std::move(services))
{
    m_view.fields = m_model.initialFields();
    applyRows();
}

// Running work isn't waited for. It holds its own copies, and its answer is posted under the
// lifetime token, so it doesn't reach a form that is gone.
DeviceEditor::~DeviceEditor()
{
    if (m_work) m_work->cancel();
}

void DeviceEditor::applyRows()
{
    const EditorRows rows = m_model.rows(m_view.fields.brand, m_view.fields.channels);
    m_view.fields.channels = rows.channels;
    m_view.webPortRow = rows.webPort;
    m_view.pathRow = rows.path;
    m_view.channelsEnabled = rows.channelsEnabled;
    m_view.pathTooltip = rows.pathTooltip;
}

void DeviceEditor::edit(const EditorFields& fields)
{
    const bool brandChanged = fields.brand != m_view.fields.brand;
    // Stored before applyRows, which reads the brand and channels from the view.
    m_view.fields = fields;
    // Only a new brand rewrites an entry; typing alone leaves the form as the user has it.
    if (brandChanged) {
        applyRows();
        publish();
    }
}

void DeviceEditor::test()
{
    const auto collected = collectForm();
    if (!collected) return;
    // Taken after collectForm, which may have rewritten entries; mergeTest compares this copy with
    // the form when the answer comes.
    const EditorFields tested = m_view.fields;
    const std::uint64_t generation = beginWork("Connecting to " + collected->host + "\u2026");
    m_executor.background(Priority::userInitiated, [this, token = m_lifetime.token(), generation,
                                                    tested, device = *collected,
                                                    services = servicesForNewWork()] {
        EditorOutcome outcome = DeviceEditorModel::test(device, tested.password, services);
        Dispatch::main(token, [this, generation, tested, outcome = std::move(outcome)] {
            // Overtaken work must not clear busy either, as that may now belong to newer work.
            if (!m_model.isCurrent(generation)) return;
            // If the user changed an entry meanwhile, the result is still shown, but its details
            // aren't stored and the channels entry stays.
            if (const auto count = m_model.mergeTest(outcome, tested, m_view.fields)) {
                m_view.fields.channels = std::to_string(*count);
            }
            m_view.busy = false;
            showStatus(outcome.text,
                       outcome.success ? EditorView::Tone::success : EditorView::Tone::failure);
        });
    });
}

void DeviceEditor::save()
{
    const auto collected = collectForm();
    if (!collected) return;
    const std::string password = m_view.fields.password;
    const auto reading = m_model.readingBeforeSave(*collected, password);
    if (reading == DeviceEditorModel::Reading::none) {
        // The form may be gone when this returns, so no member may be used after it.
        finishSave(*collected, password);
        return;
    }
    const std::uint64_t generation = beginWork(DeviceEditorModel::readingText(reading));
    m_executor.background(Priority::userInitiated, [this, token = m_lifetime.token(), generation,
                                                    reading, device = *collected, password,
                                                    services = servicesForNewWork()] {
        EditorOutcome outcome =
            DeviceEditorModel::readBeforeSave(reading, device, password, services);
        Dispatch::main(token, [this, generation, password, outcome = std::move(outcome)] {
            // A save the user cancelled, or whose form closed, stores nothing.
            if (!m_model.isCurrent(generation)) return;
            m_view.busy = false;
            if (!outcome.success) {
                showStatus(outcome.text, EditorView::Tone::failure);
                return;
            }
            finishSave(outcome.device, password);
        });
    });
}

std::optional<model::Device> DeviceEditor::collectForm()
{
    EditorFields form = m_view.fields;
    auto collected = m_model.collect(form);
    // The form shows the entries as collected, so that what is tested or saved is what it shows.
    m_view.fields = form;
    if (!collected.device) showStatus(collected.problem, EditorView::Tone::failure);
    return std::move(collected.device);
}

std::uint64_t DeviceEditor::beginWork(std::string progress)
{
    m_view.busy = true;
    const std::uint64_t generation = m_model.beginWork();
    showStatus(std::move(progress), EditorView::Tone::progress);
    return generation;
}

// Callers must pass values that don't live in the editor, as both are still used after publish may
// have destroyed it.
void DeviceEditor::finishSave(const model::Device& device, const std::string& password)
{
    m_model.cancel();
    m_view.saved = true;
    // The skin closes the form first, so that the owner's save may open what comes next; the
    // form may be gone once it has.
    const SaveHandler handler = onSave;
    publish();
    if (handler) handler(device, password);
}

// Both steps are needed: the cancellation ends a call that heeds it, while the generation drops
// the answer of work that runs on to its end.
void DeviceEditor::cancel()
{
    if (m_work) m_work->cancel();
    m_model.cancel();
}

// Publishes the whole view, so callers set busy and the other fields before calling it.
void DeviceEditor::showStatus(std::string text, EditorView::Tone tone)
{
    m_view.status = std::move(text);
    m_view.tone = tone;
    publish();
}

void DeviceEditor::publish()
{
    if (onChange) onChange(m_view);
}

// Gives each piece of work its own cancellation, so that stopping the previous one doesn't touch
// the new one. It is called while the capture list is built, on the calling thread, so the
// background work never reads m_work or m_services.
EditorServices DeviceEditor::servicesForNewWork()
{
    if (m_work) m_work->cancel();
    m_work = std::make_shared<Cancellation>();
    EditorServices services = m_services;
    services.cancellation = m_work;
    return services;
}

} // namespace kestrin::window
