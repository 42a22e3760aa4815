#include "app/Diagnostics.h"

#include "model/DeviceStore.h"
#include "streaming/Probe.h"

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

// The probe's own arguments follow the option: address, [seconds], [snapshot path].
int probe(const std::vector<std::string>& args)
{
    return streaming::Probe::run(std::vector<std::string>(args.begin() + 2, args.end()));
}

int onvif(const std::vector<std::string>&) { return notAvailable("--onvif"); }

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
    if (!savedDevice(args[2])) return 1;
    return notAvailable("--http");
}

int discover(const std::vector<std::string>&) { return notAvailable("--discover"); }

} // namespace

DiagnosticModes diagnosticModes()
{
    return {probe, onvif, intercom, recordings, http, discover};
}

} // namespace kestrin::app
