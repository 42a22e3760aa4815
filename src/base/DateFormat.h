#pragma once

#include <chrono>
#include <string>

namespace kestrin {

// Formats a moment in the local time zone with a strftime pattern ("%H:%M:%S"), always in
// the C locale so the output does not depend on the user's language settings.
std::string formatLocalTime(std::chrono::system_clock::time_point moment, const char* pattern);

} // namespace kestrin
