#pragma once

#include "events/CameraEvent.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::events {

// Turns the body of a Hikvision /ISAPI/Event/notification/alertStream (a never-ending
// multipart/mixed stream of EventNotificationAlert documents, with a picture part now and then)
// into camera events. No I/O and no clock: the listener feeds chunks as they arrive, split
// anywhere. Memory stays bounded whatever the device sends: an oversized part is skipped and
// counted, never held.
class HikvisionAlertStream
{
public:
    // No alert comes near this; a snapshot part may, and is skipped as it streams past.
    static constexpr std::size_t kMaxPartBytes = 64 * 1024;
    // A boundary or header line longer than this is not one.
    static constexpr std::size_t kMaxLineBytes = 4096;
    static constexpr std::size_t kMaxHeaders = 32;

    // `boundary` from the response's Content-Type (see `boundary`); when empty, the first
    // "--…" line of the body names it.
    explicit HikvisionAlertStream(std::string boundary = {});

    // The events of the alert parts `chunk` completed, in order.
    std::vector<CameraEvent> feed(std::span<const std::uint8_t> chunk);

    // Parts dropped whole: too large, or with headers past the limits.
    std::size_t droppedParts() const { return m_dropped; }
    // Aborts when the buffered bytes exceed what the limits allow.
    void checkInvariants() const;

    // The boundary parameter of a multipart Content-Type header value, unquoted; empty when it
    // has none.
    static std::string boundary(std::string_view contentType);
    // One EventNotificationAlert document; absent for other documents, unknown event types and
    // channels out of range.
    static std::optional<CameraEvent> readAlert(std::string_view document);

private:
    enum class State { seekingBoundary, headers, sizedBody, openBody, skipping };

    bool step(std::vector<CameraEvent>& events);
    bool takeLine(std::string& line);
    void finishPart(std::string_view body, std::vector<CameraEvent>& events);
    void dropPart();

    std::string m_boundary; // without the leading "--"
    std::string m_buffer;   // bytes not yet consumed
    State m_state = State::seekingBoundary;
    std::size_t m_headerCount = 0;
    std::optional<std::size_t> m_contentLength;
    std::size_t m_skipRemaining = 0;
    bool m_discarding = false; // an open body that grew too large, read up to its boundary
    std::size_t m_dropped = 0;
};

} // namespace kestrin::events
