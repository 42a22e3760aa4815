#pragma once

#include "app/Entry.h"

namespace kestrin::app {

// The real bodies of the six command-line diagnostics. They print whole lines on standard
// output only and return the exit status.
DiagnosticModes diagnosticModes();

} // namespace kestrin::app
