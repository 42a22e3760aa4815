/*
 * Reads Hikvision's endless multipart response piece by piece and turns its XML alerts into
 * CameraEvent values. Each chunk is appended to m_buffer, and step then runs the state machine
 * until it needs more bytes: find a boundary line, read the part's headers, then take the body by
 * its length, up to the next delimiter, or skip it when too large. Finished bodies go through
 * finishPart to readAlert, which keeps no state. Size limits on lines, headers and parts bound
 * what is buffered, and parts over them are dropped while the stream goes on.
 */
#include "events/HikvisionAlertStream.h"

#include "base/Text.h"
#include "deviceapi/XNode.h"
#include "model/ChannelList.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace kestrin::events {

namespace {

struct TypeKind {
    std::string_view type; // lower case
    EventKind kind;
};

// Several types share a kind: entering, leaving and crossing into a region all show as intrusion.
// Matched against lower-cased text, so entries must be lower case.
constexpr TypeKind kTypes[] = {
    {"vmd", EventKind::motion},
    {"linedetection", EventKind::lineCrossed},
    {"fielddetection", EventKind::intrusion},
    {"regionentrance", EventKind::intrusion},
    {"regionexiting", EventKind::intrusion},
    {"videoloss", EventKind::videoLost},
    {"tamperdetection", EventKind::tampering},
    {"shelteralarm", EventKind::tampering},
    {"io", EventKind::alarmInput},
    {"diskerror", EventKind::storageFailure},
    {"diskfull", EventKind::storageFailure},
};

// Accepts a whole number from 1 to kMaximumChannels and nothing after it, so "0" and "2a" are
// refused. The device already counts from 1, so the value is used unshifted.
std::optional<int> channelNumber(std::string_view text)
{
    text = text::trimWhitespaceAndNewlines(text);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 1 || value > model::kMaximumChannels) return std::nullopt;
    return value;
}

} // namespace

HikvisionAlertStream::HikvisionAlertStream(std::string boundary) : m_boundary(std::move(boundary))
{
    // An empty boundary makes the parser learn it from the first delimiter line.
    if (m_boundary.size() > kMaxLineBytes) m_boundary.clear();
}

// Searches a lower-cased copy but cuts the value from the original, because boundaries are
// case-sensitive; ASCII lowering keeps the length, so positions agree. The 9 is the length of
// "boundary=". For example, boundary="--Abc" gives Abc. An empty result means none was usable.
std::string HikvisionAlertStream::boundary(std::string_view contentType)
{
    const std::string lower = text::toLowerASCII(contentType);
    const std::size_t at = lower.find("boundary=");
    if (at == std::string::npos) return {};
    std::string_view value = contentType.substr(at + 9);
    if (value.starts_with('"')) {
        value.remove_prefix(1);
        value = value.substr(0, value.find('"'));
    } else {
        value = value.substr(0, value.find(';'));
    }
    value = text::trimWhitespaceAndNewlines(value);
    // Some firmware writes the delimiter itself, dashes included, as the parameter.
    while (value.starts_with("--") && value.size() > 2)
        value.remove_prefix(2);
    if (value.size() > kMaxLineBytes) return {};
    return std::string(value);
}

std::optional<CameraEvent> HikvisionAlertStream::readAlert(std::string_view document)
{
    const auto root = deviceapi::XNode::parse(document);
    if (!root) return std::nullopt;
    const deviceapi::XNode* alert = root->first("EventNotificationAlert");
    if (!alert) return std::nullopt;
    const deviceapi::XNode* type = alert->first("eventType");
    if (!type) return std::nullopt;
    const std::string lowerType = text::toLowerASCII(type->text);
    const auto known = std::find_if(std::begin(kTypes), std::end(kTypes),
                                    [&](const TypeKind& entry) { return entry.type == lowerType; });
    if (known == std::end(kTypes)) return std::nullopt;

    CameraEvent event;
    event.kind = known->kind;
    const deviceapi::XNode* state = alert->first("eventState");
    // An alert without a state counts as active.
    const std::string lowerState = state ? text::toLowerASCII(state->text) : "active";
    if (lowerState == "inactive") {
        event.phase = EventPhase::stop;
    } else if (lowerState == "active") {
        // The device repeats an active alert about once a second while the condition lasts.
        event.phase = EventPhase::pulse;
    } else {
        return std::nullopt;
    }
    // These concern the device as a whole, so channel stays 0 and no channel field is required.
    if (event.kind == EventKind::alarmInput || event.kind == EventKind::storageFailure)
        return event;
    // Recorders number their IP channels in dynChannelID; cameras only fill channelID.
    const deviceapi::XNode* number = alert->first("dynChannelID");
    // An element that is present but empty is treated like a missing one, and the next name is
    // tried.
    if (!number || number->text.empty()) number = alert->first("channelID");
    if (!number || number->text.empty()) number = alert->first("videoInputChannelID");
    if (!number) return std::nullopt;
    const auto channel = channelNumber(number->text);
    if (!channel) return std::nullopt;
    event.channel = *channel;
    return event;
}

std::vector<CameraEvent> HikvisionAlertStream::feed(std::span<const std::uint8_t> chunk)
{
    std::vector<CameraEvent> events;
    m_buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // step returns true after progress and false when it needs more bytes, so one chunk may finish
    // several parts or none.
    while (step(events)) {
    }
    return events;
}

// Takes one line off the buffer, without its line end and surrounding blanks. False means no
// complete line has arrived yet.
bool HikvisionAlertStream::takeLine(std::string& line)
{
    const std::size_t end = m_buffer.find('\n');
    if (end == std::string::npos) {
        if (m_buffer.size() > kMaxLineBytes) {
            // An endless line: while seeking it only costs the bytes; in a part's headers the
            // part is lost.
            m_buffer.clear();
            if (m_state == State::headers) dropPart();
        }
        return false;
    }
    line.assign(text::trimWhitespaceAndNewlines(std::string_view(m_buffer).substr(0, end)));
    m_buffer.erase(0, end + 1);
    // The line arrived complete but is over the limit. True is still returned because bytes were
    // consumed, so the caller must check m_state before using the line.
    if (end > kMaxLineBytes && m_state == State::headers) {
        dropPart();
        line.clear();
        return true;
    }
    return true;
}

// Nothing is erased here: the rest of the part is read as ordinary lines by the boundary search
// and ignored there.
void HikvisionAlertStream::dropPart()
{
    ++m_dropped;
    m_state = State::seekingBoundary;
}

bool HikvisionAlertStream::step(std::vector<CameraEvent>& events)
{
    std::string line;
    switch (m_state) {
    case State::seekingBoundary: {
        if (!takeLine(line)) return false;
        // Learns the boundary from the first line like "--abc", giving "abc". A line also ending
        // in "--" is passed over because that is the form of a closing delimiter.
        if (m_boundary.empty() && line.size() > 2 && line.size() <= kMaxLineBytes &&
            line.starts_with("--") && !line.ends_with("--")) {
            m_boundary = line.substr(2);
        }
        // The three tests together mean the line is exactly "--" plus the boundary. The closing
        // "--abc--" fails on its length, so the search goes on. Count and length are reset so that
        // nothing carries over from the previous part.
        if (!m_boundary.empty() && line.size() == m_boundary.size() + 2 && line.starts_with("--") &&
            line.ends_with(m_boundary)) {
            m_state = State::headers;
            m_headerCount = 0;
            m_contentLength.reset();
        }
        return true;
    }
    case State::headers: {
        if (!takeLine(line)) return false;
        if (m_state != State::headers) return true; // dropped for length
        // An empty line ends the headers, and the length decides how the body is read: none means
        // up to the next delimiter, too large means skipped by count, otherwise taken whole.
        if (line.empty()) {
            if (!m_contentLength) {
                m_state = State::openBody;
                m_discarding = false;
            } else if (*m_contentLength > kMaxPartBytes) {
                ++m_dropped;
                m_skipRemaining = *m_contentLength;
                m_state = State::skipping;
            } else {
                m_state = State::sizedBody;
            }
            return true;
        }
        if (++m_headerCount > kMaxHeaders) {
            dropPart();
            return true;
        }
        const std::string lower = text::toLowerASCII(line);
        // The 15 is the length of "content-length:". A value such as "12 bytes" is ignored,
        // leaving any earlier length in place; of several valid ones, the last counts.
        if (lower.starts_with("content-length:")) {
            const auto value = text::trimWhitespaceAndNewlines(std::string_view(line).substr(15));
            std::size_t length = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            if (error == std::errc() && end == value.data() + value.size()) {
                m_contentLength = length;
            } else if (error == std::errc::result_out_of_range) {
                // Too large to count: skipped up to its boundary like an oversized open body.
                m_contentLength.reset();
            }
        }
        return true;
    }
    case State::sizedBody: {
        // Waits until the whole body is buffered. A length of 0 passes at once and gives an empty
        // body, which finishPart ignores.
        if (m_buffer.size() < *m_contentLength) return false;
        const std::string body = m_buffer.substr(0, *m_contentLength);
        m_buffer.erase(0, *m_contentLength);
        m_state = State::seekingBoundary;
        finishPart(body, events);
        return true;
    }
    case State::skipping: {
        // Discards bytes as they come instead of collecting them: with 5000 to skip and 2000
        // buffered, 3000 remain and the next chunk continues.
        const std::size_t take = std::min(m_skipRemaining, m_buffer.size());
        m_buffer.erase(0, take);
        m_skipRemaining -= take;
        if (m_skipRemaining > 0) return false;
        m_state = State::seekingBoundary;
        return true;
    }
    case State::openBody: {
        // The boundary cannot be empty here, since headers are only entered after a line has
        // matched a non-empty one.
        const std::string delimiter = "\n--" + m_boundary;
        const std::size_t end = m_buffer.find(delimiter);
        if (end == std::string::npos) {
            // Keep what could be the start of a delimiter split by the chunking.
            const std::size_t keep = std::min(m_buffer.size(), delimiter.size());
            if (m_buffer.size() - keep > kMaxPartBytes || m_discarding) {
                // Counted once, on the first overflow; later chunks of the same part are only
                // trimmed.
                if (!m_discarding) ++m_dropped;
                m_discarding = true;
                m_buffer.erase(0, m_buffer.size() - keep);
            }
            return false;
        }
        std::string body = m_buffer.substr(0, end);
        // Removes the body and the newline but leaves "--" and the boundary at the front, so the
        // next step sees a complete delimiter line once its end arrives.
        m_buffer.erase(0, end + 1); // the delimiter line is read by seekingBoundary
        m_state = State::seekingBoundary;
        if (!m_discarding && body.size() <= kMaxPartBytes) finishPart(body, events);
        m_discarding = false;
        return true;
    }
    }
    return false;
}

void HikvisionAlertStream::finishPart(std::string_view body, std::vector<CameraEvent>& events)
{
    // Picture parts and other documents are not alerts; the XML parser is not asked about them.
    if (body.find("EventNotificationAlert") == std::string_view::npos) return;
    if (auto event = readAlert(body)) events.push_back(*event);
}

// Aborts the process when the parser's state contradicts itself; meant to be called between feeds,
// not during one.
void HikvisionAlertStream::checkInvariants() const
{
    // An open body may hold kMaxPartBytes plus a possible delimiter of boundary size + 3, which
    // stays within this sum.
    const std::size_t limit = kMaxPartBytes + kMaxLineBytes + m_boundary.size() + 4;
    // The buffer is measured after every feed, when each state has consumed what it can.
    if (m_buffer.size() > limit && m_state != State::sizedBody) std::abort();
    if (m_state == State::sizedBody && (!m_contentLength || *m_contentLength > kMaxPartBytes))
        std::abort();
    // With that many bytes buffered, step would already have taken the body and left this state.
    if (m_state == State::sizedBody && m_buffer.size() >= *m_contentLength) std::abort();
}

} // namespace kestrin::events
