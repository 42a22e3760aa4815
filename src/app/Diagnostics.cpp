#include "app/Diagnostics.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/ONVIF.h"
#include "base/URL.h"
#include "discovery/Discovery.h"
#include "base/DateFormat.h"
#include "base/Dispatch.h"
#include "deviceapi/ChannelListReader.h"
#include "intercom/DahuaEventListener.h"
#include "intercom/TalkSession.h"
#include "model/DeviceStore.h"
#include "playback/Recordings.h"
#include "streaming/RTSPClient.h"
#include "streaming/Probe.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrin::app {

namespace {

void writeLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lines carry device text (names, addresses, event lines, error sentences quoting replies);
// its control characters are shown escaped rather than obeyed by the terminal.
void printLine(const std::string& line)
{
    writeLine(text::escapeControls(line));
}

// A reply body shown as the device sent it, keeping its tabs and line breaks.
void printBody(const std::string& body)
{
    writeLine(text::escapeControls(body, true));
}


// The modes that act on a saved device find it by its exact host text, in list order.
std::optional<model::Device> savedDevice(const std::string& host)
{
    return model::DeviceStore::shared().deviceWithHost(host);
}

// The probe's own arguments follow the option: address, [seconds], [snapshot path].
int probe(const std::vector<std::string>& args)
{
    return streaming::Probe::run(std::vector<std::string>(args.begin() + 2, args.end()));
}

int onvif(const std::vector<std::string>& args)
{
    const std::string& host = args[2];
    long long port = 80;
    if (args.size() > 3 && (!text::parseInt(args[3], port) || port < 0 || port > 65535)) port = 80;
    const std::string user = args.size() > 4 ? args[4] : "";
    const std::string password = args.size() > 5 ? args[5] : "";
    try {
        const auto streams = deviceapi::ONVIF::resolve(host, static_cast<int>(port), 554, user, password);
        for (std::size_t i = 0; i < streams.main.size(); ++i) {
            printLine("channel " + std::to_string(i + 1));
            printLine("  main: " + streams.main[i]);
            printLine("  sub:  " + (i < streams.sub.size() ? streams.sub[i] : streams.main[i]));
        }
        return 0;
    } catch (const RTSPError& error) {
        printLine("FAILED: " + error.message);
        return 1;
    }
}

// Events of the talk-back session, printed as they come (on the session's thread).
void printTalkEvent(const streaming::RTSPClient& client, const streaming::RTSPClient::Event& event,
                    long long& packets)
{
    using Kind = streaming::RTSPClient::Event::Kind;
    switch (event.kind) {
    case Kind::talkReady: {
        const auto talk = client.talkState();
        printLine("talk channel: OK (speaker " + std::to_string(talk.talkInRate) +
                  " Hz, microphone " + std::to_string(talk.talkOutRate) + " Hz)");
        break;
    }
    case Kind::audio: {
        ++packets;
        if (packets == 1) {
            printLine("audio from device: receiving (" + std::to_string(event.samples.size()) +
                      " samples/packet)");
        }
        if (packets % 50 == 0) {
            int peak = 0;
            for (const auto sample : event.samples) peak = std::max(peak, std::abs(int{sample}));
            printLine("  level: " + std::to_string(peak));
        }
        break;
    }
    case Kind::failed:
        printLine("talk channel: FAILED \u2013 " +
                  (event.error ? event.error->message : std::string()));
        break;
    default:
        break;
    }
}

// The whole seconds shown for a listening time. A value that is not finite or does not fit
// is shown as the nearest representable whole number; the wait is bounded separately.
std::string wholeSeconds(double seconds)
{
    if (std::isnan(seconds)) return "0";
    if (seconds >= 9.2e18) return std::to_string(LLONG_MAX);
    if (seconds <= -9.2e18) return std::to_string(LLONG_MIN);
    return std::to_string(static_cast<long long>(seconds));
}

// One second of 20 ms packets: enough to show the device's audio arrives, and its level.
constexpr long long kTalkCheckPackets = 50;

int intercom(const std::vector<std::string>& args)
{
    const auto device = savedDevice(args[2]);
    if (!device) {
        printLine("No saved device with address " + args[2]);
        return 1;
    }
    double seconds = 10;
    if (args.size() > 3 && !text::parseDouble(args[3], seconds)) seconds = 10;
    const std::string password = model::DeviceStore::shared().password(device->id);

    if (const auto list = deviceapi::ChannelListReader::read(*device, password)) {
        const bool doorStation = text::toUpperASCII(list->model).find("VTO") != std::string::npos;
        printLine("model: " + list->model + "  door station: " + (doorStation ? "true" : "false") +
                  "  channels: " + std::to_string(list->count));
    }

    // The doorbell first: some door stations ignore their own button, or refuse the vendor's
    // app, while a talk session is open, so the talk channel is opened after the listener and
    // closed as soon as its check has a second of the visitor's audio.
    auto listener = intercom::DahuaEventListener::create(*device, password);
    listener->onEvent = [](const std::string& line) { printLine("event: " + line); };
    listener->onRing = [] { printLine(">>> RING detected"); };
    listener->start();

    auto client = std::make_shared<streaming::RTSPClient>(
        intercom::TalkSession::talkAddress(*device), device->username, password);
    auto packets = std::make_shared<long long>(0);
    client->setTalkMode(true);
    client->setOnEvent([weak = std::weak_ptr<streaming::RTSPClient>(client),
                        packets](const streaming::RTSPClient::Event& event) {
        const auto owner = weak.lock();
        if (!owner) return;
        printTalkEvent(*owner, event, *packets);
        if (*packets == kTalkCheckPackets) {
            RunLoop::main().post([weak] {
                if (const auto open = weak.lock()) open->stop();
            });
        }
    });
    client->start();

    printLine("listening for " + wholeSeconds(seconds) +
              " s \u2013 press the doorbell to test ringing");
    // The fraction counts. A negative or NaN time ends at once; an endless one is bounded by
    // what the clock can represent (about 285 years).
    using namespace std::chrono;
    const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 9.0e9);
    RunLoop::main().runUntil(steady_clock::now() +
                             duration_cast<steady_clock::duration>(duration<double>(bounded)));

    client->stop();
    listener->stop();
    client->waitUntilEnded(milliseconds(2000));
    printLine("audio packets received: " + std::to_string(*packets));
    return 0;
}

int recordings(const std::vector<std::string>& args)
{
    const auto device = savedDevice(args[2]);
    if (!device) {
        printLine("No saved device with address " + args[2]);
        return 1;
    }
    long long channel = 1;
    if (args.size() > 3 &&
        (!text::parseInt(args[3], channel) || channel < INT_MIN || channel > INT_MAX)) {
        channel = 1;
    }
    const int ch = static_cast<int>(channel);
    const std::string password = model::DeviceStore::shared().password(device->id);
    std::vector<playback::Recordings::Segment> segments;
    try {
        segments = playback::Recordings::search(*device, password, ch, std::chrono::system_clock::now());
    } catch (const RTSPError& error) {
        printLine("FAILED: " + error.message);
        return 1;
    }
    for (const auto& segment : segments) {
        printLine("  " + formatLocalTime(segment.start, "%H:%M:%S") + " \u2013 " +
                  formatLocalTime(segment.end, "%H:%M:%S"));
    }
    printLine(std::to_string(segments.size()) + " recorded span(s) today on channel " +
              std::to_string(ch));
    if (segments.empty()) return 0;
    const auto playbackAddress =
        playback::Recordings::url(*device, ch, segments.back().end - std::chrono::seconds(60));
    if (!playbackAddress) return 0;
    const auto address = withCredentials(*playbackAddress, device->username, password);
    if (!address) {
        printLine("FAILED: the recorder's playback address is not valid");
        return 1;
    }
    return streaming::Probe::run({*address, "8"});
}

int http(const std::vector<std::string>& args)
{
    const auto device = savedDevice(args[2]);
    if (!device) {
        // Standard output carries only what a device answers, for scripts that read it.
        std::fprintf(stderr, "%s\n",
                     text::escapeControls("No saved device with address " + args[2]).c_str());
        return 1;
    }
    const std::string password = model::DeviceStore::shared().password(device->id);
    deviceapi::HTTPDigestClient client(device->username, password);
    // The path is appended as typed, IPv6 host unbracketed: this mode shows exactly what the
    // device answers to exactly that address.
    const std::string address =
        "http://" + device->host + ":" + std::to_string(device->httpPort) + args[3];
    try {
        const std::string reply =
            client.send("GET", address, std::nullopt, std::chrono::duration<double>(15));
        printBody(reply);
    } catch (const RTSPError& error) {
        printLine("FAILED: " + error.message);
    }
    return 0;
}

int discover(const std::vector<std::string>&)
{
    const auto found = discovery::Discovery::scan(std::chrono::duration<double>(3.5));
    for (const auto& device : found) {
        const std::string kind = device.isRecorder
                                     ? "recorder(" + std::to_string(device.channels) + "ch)"
                                     : "camera";
        printLine(device.host + ":" + std::to_string(device.httpPort) + "  " +
                  std::string(model::rawText(device.brand)) + "  " + kind + "  " + device.model +
                  "  " + device.name + "  " + device.serial);
    }
    printLine(std::to_string(found.size()) + " device(s) found");
    return 0;
}

} // namespace

DiagnosticModes diagnosticModes()
{
    return {probe, onvif, intercom, recordings, http, discover};
}

} // namespace kestrin::app
