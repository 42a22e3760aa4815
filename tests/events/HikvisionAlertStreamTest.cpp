/*
 * Tests the reader that turns the bytes of a multipart alert stream into CameraEvent values. Bytes
 * go in through feed(), which returns the events completed by that piece and keeps unfinished
 * input for the next call, so one reader must see one stream in order. The tests vary the piece
 * size, the boundary header, the alert documents and the size of a part. Two static helpers,
 * boundary() and readAlert(), are also checked on their own, without a stream.
 */
#include "events/HikvisionAlertStream.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

namespace kestrin::events {
namespace {

// The alert stream fixture is written from Hikvision's published ISAPI event format (no capture
// of a real stream was at hand): a video-loss heartbeat, camera motion, a recorder's line
// crossing on dynChannelID 3 in a part without Content-Length, a picture part and a tamper end.
const std::vector<CameraEvent> kFixtureEvents = {
    {1, EventKind::videoLost, EventPhase::stop},
    {1, EventKind::motion, EventPhase::pulse},
    {3, EventKind::lineCrossed, EventPhase::pulse},
    {2, EventKind::tampering, EventPhase::stop},
};

// The span points into the caller's text and copies nothing, so the text has to outlive its use.
std::span<const std::uint8_t> bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Collects the events of all pieces in order, running the reader's own checks after each piece.
// The size must be above 0, or the loop would never advance.
std::vector<CameraEvent> feedInPieces(HikvisionAlertStream& reader, std::string_view stream,
                                      std::size_t size)
{
    std::vector<CameraEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += size) {
        for (const auto& event : reader.feed(bytes(stream.substr(at, size))))
            events.push_back(event);
        reader.checkInvariants();
    }
    return events;
}

TEST(HikvisionAlertStreamTest, BoundariesSplitAnywhere)
{
    const std::string stream = test::readFixture("hikvision/alertStream_camera_and_recorder.txt");
    // Size 1 splits between all neighbouring bytes, so each delimiter and header is cut at every
    // position. The larger sizes let several lines, or the end of one part and the start of the
    // next, arrive together. Both readers are new for each size, so no state carries over.
    for (std::size_t size = 1; size <= 97; ++size) {
        SCOPED_TRACE(size);
        HikvisionAlertStream named("boundary");
        EXPECT_EQ(feedInPieces(named, stream, size), kFixtureEvents);
        // Without the header's boundary the first delimiter line names it.
        HikvisionAlertStream unnamed;
        EXPECT_EQ(feedInPieces(unnamed, stream, size), kFixtureEvents);
        // The picture part yields no event, yet it must not be counted as dropped.
        EXPECT_EQ(unnamed.droppedParts(), 0u);
    }
}

TEST(HikvisionAlertStreamTest, BoundaryOfTheContentType)
{
    // The parameter name matches in any case, quotes are removed, and leading dashes are taken
    // off, so "--abc" gives "abc". Without the parameter the result is empty.
    const std::pair<const char*, const char*> cases[] = {
        {"multipart/mixed; boundary=boundary", "boundary"},
        {"multipart/mixed;boundary=\"MIME_boundary\"; charset=UTF-8", "MIME_boundary"},
        {"Multipart/Mixed; BOUNDARY=--abc", "abc"},
        {"multipart/mixed", ""},
    };
    for (const auto& [header, boundary] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(HikvisionAlertStream::boundary(header), boundary);
    }
}

TEST(HikvisionAlertStreamTest, AlertDocuments)
{
    auto alert = [](std::string fields) {
        return "<EventNotificationAlert xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">" +
               fields + "</EventNotificationAlert>";
    };
    struct Case {
        const char* name;
        std::string document;
        std::optional<CameraEvent> event;
    };
    using enum EventKind;
    // An "active" state becomes a pulse and "inactive" a stop; other states give nothing. Channel
    // 0 in the result stands for the recorder itself, as with its alarm input, which is why a
    // document that names channelID 0 is rejected. An empty dynChannelID does not hide the
    // channelID beside it, so that case still yields channel 2.
    const Case cases[] = {
        {"field detection",
         alert("<channelID>4</channelID><eventType>fielddetection</eventType><eventState>active</"
               "eventState>"),
         CameraEvent{4, intrusion, EventPhase::pulse}},
        {"shelter alarm",
         alert("<channelID>1</channelID><eventType>shelteralarm</eventType><eventState>active</"
               "eventState>"),
         CameraEvent{1, tampering, EventPhase::pulse}},
        {"input of the recorder",
         alert("<inputIOPortID>2</inputIOPortID><eventType>IO</eventType><eventState>active</"
               "eventState>"),
         CameraEvent{0, alarmInput, EventPhase::pulse}},
        {"empty dynChannelID",
         alert("<channelID>2</channelID><dynChannelID></dynChannelID><eventType>VMD</"
               "eventType><eventState>inactive</eventState>"),
         CameraEvent{2, motion, EventPhase::stop}},
        {"unknown type",
         alert("<channelID>1</channelID><eventType>faceSnap</eventType><eventState>active</"
               "eventState>"),
         std::nullopt},
        {"unknown state",
         alert("<channelID>1</channelID><eventType>VMD</eventType><eventState>on</eventState>"),
         std::nullopt},
        {"no channel", alert("<eventType>VMD</eventType><eventState>active</eventState>"),
         std::nullopt},
        {"channel 0",
         alert("<channelID>0</channelID><eventType>VMD</eventType><eventState>active</eventState>"),
         std::nullopt},
        {"channel past the limit",
         alert("<channelID>5000</channelID><eventType>VMD</eventType><eventState>active</"
               "eventState>"),
         std::nullopt},
        {"another document", "<ResponseStatus><statusCode>1</statusCode></ResponseStatus>",
         std::nullopt},
        {"not XML", "<EventNotificationAlert><eventType>VMD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HikvisionAlertStream::readAlert(c.document), c.event);
    }
}

// A part too large for any alert (a declared 100 MB, or an open part that never ends) is skipped
// as it streams past with a count, and the alert after it still arrives.
TEST(HikvisionAlertStreamTest, OversizedPartsAreSkippedInBoundedMemory)
{
    const std::string alert =
        "<EventNotificationAlert><channelID>2</channelID><eventType>VMD</eventType>"
        "<eventState>active</eventState></EventNotificationAlert>";
    // Starts with a line break and the delimiter, so the same text can end an unfinished part and
    // deliver a complete alert after it.
    const std::string next =
        "\r\n--b\r\nContent-Length: " + std::to_string(alert.size()) + "\r\n\r\n" + alert + "\r\n";
    const std::string filler(1 << 20, 'x');
    const CameraEvent expected{2, EventKind::motion, EventPhase::pulse};

    HikvisionAlertStream sized("b");
    EXPECT_TRUE(sized.feed(bytes("--b\r\nContent-Length: 104857600\r\n\r\n")).empty());
    // 100 pieces of 1,048,576 bytes make 104,857,600, exactly the declared length, so the
    // delimiter in `next` comes right where the skipped part ends.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(sized.feed(bytes(filler)).empty());
        sized.checkInvariants();
    }
    EXPECT_EQ(sized.feed(bytes(next)), std::vector<CameraEvent>{expected});
    EXPECT_EQ(sized.droppedParts(), 1u);

    HikvisionAlertStream open("b");
    EXPECT_TRUE(
        open.feed(bytes("--b\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert>"))
            .empty());
    // No length was declared for this part, so after 8 MiB the reader can find its end only by the
    // delimiter.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(open.feed(bytes(filler)).empty());
        open.checkInvariants();
    }
    EXPECT_EQ(open.feed(bytes(next)), std::vector<CameraEvent>{expected});
    EXPECT_EQ(open.droppedParts(), 1u);

    // An endless header line loses its part; the stream goes on.
    HikvisionAlertStream header("b");
    EXPECT_TRUE(header.feed(bytes("--b\r\nX-Long: ")).empty());
    EXPECT_TRUE(header.feed(bytes(filler)).empty());
    header.checkInvariants();
    EXPECT_EQ(header.feed(bytes(next)), std::vector<CameraEvent>{expected});
    EXPECT_EQ(header.droppedParts(), 1u);
}

} // namespace
} // namespace kestrin::events
