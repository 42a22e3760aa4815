#include "events/DahuaCameraEvents.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

namespace kestrin::events {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DahuaCameraEventsTest, CodesActionsAndIndices)
{
    struct Case {
        const char* line;
        std::optional<CameraEvent> event;
    };
    using enum EventKind;
    const Case cases[] = {
        {"Code=VideoMotion;action=Start;index=0", CameraEvent{1, motion, EventPhase::start}},
        {"Code=VideoMotion;action=Stop;index=2", CameraEvent{3, motion, EventPhase::stop}},
        {"code=SMARTMOTIONHUMAN;Action=start;index=1", CameraEvent{2, person, EventPhase::start}},
        {"Code=SmartMotionVehicle;action=Pulse;index=0",
         CameraEvent{1, vehicle, EventPhase::pulse}},
        {"Code=CrossLineDetection;action=Pulse;index=15;data={\"Name\":\"Gate\"}",
         CameraEvent{16, lineCrossed, EventPhase::pulse}},
        {"Code=CrossRegionDetection;action=Start;index=3",
         CameraEvent{4, intrusion, EventPhase::start}},
        {"Code=VideoLoss;action=Start;index=7", CameraEvent{8, videoLost, EventPhase::start}},
        {"Code=VideoBlind;action=Stop;index=0", CameraEvent{1, tampering, EventPhase::stop}},
        // Inputs and disks are numbered too, but they are not channels: the device as a whole.
        {"Code=AlarmLocal;action=Start;index=5", CameraEvent{0, alarmInput, EventPhase::start}},
        {"Code=StorageFailure;action=Start;index=0",
         CameraEvent{0, storageFailure, EventPhase::start}},
        // The order of the fields is not fixed.
        {"Code=VideoMotion;index=4;action=Start", CameraEvent{5, motion, EventPhase::start}},
        // What is not an event of a camera, or names no channel.
        {"Code=VideoMotionInfo;action=State;index=0", std::nullopt},
        {"Code=Invite;action=Start;index=0", std::nullopt},
        {"Code=VideoMotion;action=State;index=0", std::nullopt},
        {"Code=VideoMotion;index=0", std::nullopt},
        {"Code=VideoMotion;action=Start", std::nullopt},
        {"Code=VideoMotion;action=Start;index=-1", std::nullopt},
        {"Code=VideoMotion;action=Start;index=4096", std::nullopt},
        {"Code=VideoMotion;action=Start;index=1x", std::nullopt},
        {"Code=VideoMotion;action=Start;index=99999999999999999999", std::nullopt},
        // A field inside the data object is not one of the line's own.
        {"Code=VideoMotion;data={\"action=Start;index=0\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(DahuaCameraEvents::read(c.line), c.event);
    }
}

// A camera's real stream with heartbeats, state parts and a motion start and stop whose data spans
// lines, fed in pieces of every size so that lines split anywhere.
TEST(DahuaCameraEventsTest, RealStreamSplitAnywhere)
{
    const std::string stream =
        test::readFixture("dahua/event_stream_ipc_smartmotion_heartbeat_issue166.txt");
    for (std::size_t size = 1; size <= 64; ++size) {
        SCOPED_TRACE(size);
        DahuaCameraEvents reader;
        std::vector<CameraEvent> events;
        for (std::size_t at = 0; at < stream.size(); at += size) {
            for (const auto& event : reader.feed(bytes(std::string_view(stream).substr(at, size))))
                events.push_back(event);
        }
        EXPECT_EQ(events, (std::vector<CameraEvent>{{1, EventKind::motion, EventPhase::start},
                                                    {1, EventKind::motion, EventPhase::stop}}));
    }
}

} // namespace
} // namespace kestrin::events
