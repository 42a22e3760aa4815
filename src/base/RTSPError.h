#pragma once

#include <exception>
#include <string>

namespace kestrin {

// The program's one error record. `message` is a finished sentence for the user;
// `retryable` says whether trying again later may succeed (network trouble yes,
// a wrong password or an unsupported codec no).
struct RTSPError : std::exception {
    std::string message;
    bool retryable = false;

    RTSPError(std::string text, bool canRetry) : message(std::move(text)), retryable(canRetry) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// What a thread boundary reports for an exception that is not an RTSPError.
inline RTSPError unexpectedError() { return RTSPError("Unexpected internal error.", false); }

} // namespace kestrin
