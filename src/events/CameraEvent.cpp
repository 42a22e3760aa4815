/*
 * Maps each event kind to fixed English words, returned as views of string literals that stay
 * valid for the whole run.
 */
#include "events/CameraEvent.h"

namespace kestrin::events {

std::string_view title(EventKind kind)
{
    switch (kind) {
    case EventKind::motion:
        return "Motion";
    case EventKind::person:
        return "Person";
    case EventKind::vehicle:
        return "Vehicle";
    case EventKind::lineCrossed:
        return "Line crossed";
    case EventKind::intrusion:
        return "Intrusion";
    case EventKind::videoLost:
        return "Video lost";
    case EventKind::tampering:
        return "Camera covered";
    case EventKind::alarmInput:
        return "Alarm input";
    case EventKind::storageFailure:
        return "Storage failure";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Event";
}

} // namespace kestrin::events
