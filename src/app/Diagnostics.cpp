#include "app/Diagnostics.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/ONVIF.h"
#include "discovery/Discovery.h"
#include "model/DeviceStore.h"

#include <cstdio>
#include <string>

namespace kestrin::app {

namespace {

constexpr int kNotAvailable = 2;

void printLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int notAvailable(const std::string& option)
{
    printLine(option + " is not available in this build yet");
    return kNotAvailable;
}

// The modes that act on a saved device find it by its exact host text, in list order.
std::optional<model::Device> savedDevice(const std::string& host)
{
    return model::DeviceStore::shared().deviceWithHost(host);
}

int probe(const std::vector<std::string>&) { return notAvailable("--probe"); }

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
            printLine("channel " + std::to_string(i + 1) + "\n  main: " + streams.main[i] +
                      "\n  sub:  " + (i < streams.sub.size() ? streams.sub[i] : streams.main[i]));
        }
        return 0;
    } catch (const RTSPError& error) {
        printLine("FAILED: " + error.message);
        return 1;
    }
}

int intercom(const std::vector<std::string>& args)
{
    if (!savedDevice(args[2])) {
        printLine("No saved device with address " + args[2]);
        return 1;
    }
    return notAvailable("--intercom");
}

int recordings(const std::vector<std::string>& args)
{
    if (!savedDevice(args[2])) {
        printLine("No saved device with address " + args[2]);
        return 1;
    }
    return notAvailable("--recordings");
}

int http(const std::vector<std::string>& args)
{
    const auto device = savedDevice(args[2]);
    if (!device) return 1;
    const std::string password = model::DeviceStore::shared().password(device->id);
    deviceapi::HTTPDigestClient client(device->username, password);
    // The path is appended as typed, IPv6 host unbracketed: this mode shows exactly what the
    // device answers to exactly that address.
    const std::string address =
        "http://" + device->host + ":" + std::to_string(device->httpPort) + args[3];
    try {
        const std::string reply =
            client.send("GET", address, std::nullopt, std::chrono::duration<double>(15));
        printLine(reply);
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
