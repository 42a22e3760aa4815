#pragma once

#include <string>

namespace kestrin {

// A failure reported as a result rather than thrown: what saving to the device list, the
// keyring or the desktop's autostart folder returns. `message` is a finished sentence for the
// user; `retryable` says whether trying again later may succeed (a locked keyring yes, a folder
// without write permission no).
struct Failure {
    std::string message;
    bool retryable = false;

    Failure(std::string text, bool canRetry) : message(std::move(text)), retryable(canRetry) {}
};

} // namespace kestrin
