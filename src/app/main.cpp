#include "app/AppDelegate.h"
#include "app/Diagnostics.h"
#include "app/Entry.h"
#include "base/Memory.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kestrin::memory::returnLargeBuffersToTheSystem();
    kestrin::app::storeArguments(std::vector<std::string>(argv, argv + argc));
    if (const auto status = kestrin::app::answerConventions(kestrin::app::arguments(), std::cout)) {
        return *status;
    }
    if (const auto status =
            kestrin::app::dispatch(kestrin::app::arguments(), kestrin::app::diagnosticModes())) {
        // A diagnostic ends the process itself: session threads may still be winding down,
        // and static destructors must not race them.
        std::fflush(stdout);
        std::_Exit(*status);
    }
    // Said in one sentence here rather than in the platform plugin's abort.
    if (const auto sentence = kestrin::app::missingDisplay([](const char* name) {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        })) {
        std::cerr << *sentence << '\n';
        return 1;
    }
    return kestrin::app::runWindowedApplication(argc, argv);
}
