/*
 * Turns a time point into text through localtime_r and strftime; a failed conversion or a result
 * too long for the buffer gives an empty string.
 */
#include "base/DateFormat.h"

#include <ctime>

namespace kestrin {

std::string formatLocalTime(std::chrono::system_clock::time_point moment, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char buffer[128];
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

} // namespace kestrin
