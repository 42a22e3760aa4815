#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrin::test {

// Pins the process's local time zone (an Olson name such as "Europe/Berlin") for one test
// and restores the previous one afterwards.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

// A zone (POSIX form, such as "LAB-5") in which it is about noon now: the lab's recorder keeps
// a day of recordings from 01:00 local time on, so a test that runs just after midnight would
// otherwise find none. For the lab and the program alike, which inherit the variable.
inline std::string zoneWhereItIsNoon()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int ahead = 12 - utc.tm_hour; // hours the zone is ahead of UTC, -11 … 12
    // POSIX counts the other way: "LAB-5" is five hours ahead of UTC.
    return "LAB" + std::to_string(-ahead);
}

} // namespace kestrin::test
