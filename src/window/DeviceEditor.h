#pragma once

#include "base/Dispatch.h"
#include "model/ChannelList.h"
#include "model/Device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin {
class Cancellation;
}

namespace kestrin::window {

class Executor;

// The editor's entries as typed, text for text.
struct EditorFields {
    std::string name, host, rtspPort, httpPort, user, password, channels, path;
    model::Brand brand = model::Brand::dahua;
    // Camera events: "Notify me of motion and alarms".
    bool notifyEvents = false;
    bool operator==(const EditorFields&) const = default;
};

// Which rows the form shows for a brand, and what the channels field holds then.
struct EditorRows {
    bool webPort = true;
    bool path = false;
    bool channelsEnabled = true;
    std::string channels;
    std::string pathTooltip;
};

// What an ONVIF device offers, channel by channel.
struct ONVIFStreams {
    std::vector<std::string> main, sub, names;
};

// Everything the editor asks of a device, so that its rules are tested without one. Each
// call blocks; failures are thrown as RTSPError.
struct EditorServices {
    // Stops at once when `cancel` is cancelled (the user closed the editor).
    std::function<ONVIFStreams(const model::Device&, const std::string& password,
                               const std::shared_ptr<Cancellation>& cancel)>
        resolveONVIF;
    // Plays the address until the first picture; returns "H.264, 1920×1080".
    std::function<std::string(const std::string& url, const std::string& user,
                              const std::string& password, double seconds)>
        probe;
    // Absent when the device has no list or the reading failed.
    std::function<std::optional<model::ChannelList>(const model::Device&,
                                                    const std::string& password)>
        readChannelList;

    // Camera events: whether the device answers its event interface; unset, nobody asks.
    std::function<bool(const model::Device&, const std::string& password)> eventsAvailable;

    // The run's cancellation, handed to the calls that can stop early.
    std::shared_ptr<Cancellation> cancellation;

    static EditorServices real();
};

// What a test or a reading found out, for the main thread to show and merge.
struct EditorOutcome {
    bool success = false;
    std::string text;
    model::Device device;
};

// The device editor's rules: the form's first values, the rows a brand shows, the checks of
// `collect`, the test and the reading before a save. Work on the device runs elsewhere on
// copies; this model decides on the main thread whether its answer still counts.
class DeviceEditorModel
{
public:
    DeviceEditorModel(model::Device device, std::string password, bool isNew,
                      std::optional<std::string> notice);

    std::string title() const { return m_isNew ? "Add Device" : "Edit Device"; }
    const std::optional<std::string>& notice() const { return m_notice; }
    const model::Device& device() const { return m_device; }
    EditorFields initialFields() const;
    // The password field takes the focus when the address is known and the password not.
    bool passwordFirst() const { return !m_device.host.empty() && m_password.empty(); }
    EditorRows rows(model::Brand brand, const std::string& channels) const;

    struct Collected {
        std::optional<model::Device> device;
        std::string problem; // the first problem, when there is no device
    };
    // The device the form describes. A full rtsp:// address in the stream path gives up its
    // login to empty user and password fields and is kept without it, so that no password
    // ends up in the device list; `fields` shows that move.
    Collected collect(EditorFields& fields) const;

    enum class Reading { none, channelList, onvif };
    // Whether saving must ask the device first: only when the details the editor holds were
    // not obtained with the inputs now collected.
    Reading readingBeforeSave(const model::Device& collected, const std::string& password) const;
    static std::string readingText(Reading reading);

    // Background work on a copy (any thread).
    static EditorOutcome test(model::Device copy, const std::string& password,
                              const EditorServices& services);
    // Fills in what the reading finds. Fails only for ONVIF, whose addresses a device needs.
    static EditorOutcome readBeforeSave(Reading reading, model::Device collected,
                                        const std::string& password,
                                        const EditorServices& services);

    // Main thread: takes over what a successful test found, when the form still holds the
    // inputs it was made with. Returns the channel count to show.
    std::optional<int> mergeTest(const EditorOutcome& outcome, const EditorFields& tested,
                                 const EditorFields& current);

    // Each test or save is one generation; Cancel and closing end the current one, so a late
    // answer neither changes a closed form nor saves a device the user gave up on.
    std::uint64_t beginWork() { return ++m_generation; }
    void cancel() { ++m_generation; }
    bool isCurrent(std::uint64_t generation) const { return generation == m_generation; }

private:
    // The inputs the channel details in m_device were obtained with.
    struct Inputs {
        std::string host;
        int httpPort = 0;
        int rtspPort = 0;
        std::string user;
        std::string password;
        bool operator==(const Inputs&) const = default;
    };
    static Inputs inputsOf(const model::Device& device, const std::string& password);

    model::Device m_device;
    std::string m_password;
    bool m_isNew;
    std::optional<std::string> m_notice;
    Inputs m_detailsInputs;
    std::uint64_t m_generation = 0;
};

// What the form shows, whole: the skin renders it and keeps no state of its own.
struct EditorView {
    enum class Tone { progress, success, failure };

    EditorFields fields;
    bool webPortRow = true;
    bool pathRow = false;
    bool channelsEnabled = true;
    std::string pathTooltip;
    // A test or reading runs: the spinner turns, and Test, Save and the brand take no input.
    bool busy = false;
    // The line under the form; hidden until the first check, test or reading.
    std::optional<std::string> status;
    Tone tone = Tone::progress;
    // The save is decided: the skin closes the form (before `onSave` runs).
    bool saved = false;

    bool operator==(const EditorView&) const = default;
};

// The device editor at work: it holds the form as the user leaves it, runs the test and the
// reading before a save on the executor, and takes their answers on the main thread while they
// still count. Main thread only; answers queued when it ends are dropped and its running
// device calls are stopped.
class DeviceEditor
{
public:
    using SaveHandler = std::function<void(const model::Device&, const std::string& password)>;

    DeviceEditor(model::Device device, std::string password, bool isNew,
                 std::optional<std::string> notice, Executor& executor,
                 EditorServices services = EditorServices::real());
    ~DeviceEditor();
    DeviceEditor(const DeviceEditor&) = delete;
    DeviceEditor& operator=(const DeviceEditor&) = delete;

    // Called with the whole view after every change the skin did not make itself.
    std::function<void(const EditorView&)> onChange;
    // The finished device and its password, once, after the view said `saved`.
    SaveHandler onSave;

    const DeviceEditorModel& model() const { return m_model; }
    const EditorView& view() const { return m_view; }

    // The user changed an entry or the brand; a new brand brings its rows.
    void edit(const EditorFields& fields);
    // A new test or save supersedes the one running.
    void test();
    void save();
    // Cancel, Escape or closing: nothing running may change the form or save any more.
    void cancel();

private:
    void applyRows();
    // The device the form describes, else absent with the problem shown.
    std::optional<model::Device> collectForm();
    // Marks the form busy with `progress` shown; returns the new work's generation.
    std::uint64_t beginWork(std::string progress);
    void finishSave(const model::Device& device, const std::string& password);
    void showStatus(std::string text, EditorView::Tone tone);
    void publish();
    EditorServices servicesForNewWork();

    DeviceEditorModel m_model;
    Executor& m_executor;
    EditorServices m_services;
    EditorView m_view;
    // Stops the running test or reading when a newer one starts or the form goes away.
    std::shared_ptr<Cancellation> m_work;
    Lifetime m_lifetime;
};

} // namespace kestrin::window
