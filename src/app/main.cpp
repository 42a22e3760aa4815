#include "app/AppDelegate.h"
#include "app/Diagnostics.h"
#include "app/Entry.h"
#include "base/Memory.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kestrin::memory::returnLargeBuffersToTheSystem();
    kestrin::app::storeArguments(std::vector<std::string>(argv, argv + argc));
    if (const auto status =
            kestrin::app::dispatch(kestrin::app::arguments(), kestrin::app::diagnosticModes())) {
        // A diagnostic ends the process itself: session threads may still be winding down,
        // and static destructors must not race them.
        std::fflush(stdout);
        std::_Exit(*status);
    }
    return kestrin::app::runWindowedApplication(argc, argv);
}
