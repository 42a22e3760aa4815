#pragma once

namespace kestrin::app {

// Starts the windowed application and runs its event loop; returns when the loop ends.
int runWindowedApplication(int& argc, char** argv);

} // namespace kestrin::app
