#include "intercom/DahuaEventStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::intercom {
namespace {

std::vector<std::string> feed(DahuaEventStream& stream, std::string_view text)
{
    return stream.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(DahuaEventStreamTest, CallEventsThatRing)
{
    struct Case {
        const char* line;
        bool rings;
    };
    const Case cases[] = {
        {"Code=Invite;action=Start;index=0", true},
        {"Code=INVITE;action=Pulse;index=0", true},
        {"Code=invite", true},
        {"Code=Invite;action=Stop;index=0", false},
        {"Code=Invite;index=0;data={\"Action\" : \"ACTION=STOP\"}", false},
        {"Code=InviteEx;action=Start", false},
        // Door stations without a SIP server announce a press only this way.
        {"Code=CallNoAnswered;action=Start;index=1", true},
        {"code=callnoanswered;Action=START;index=9902;data={", true},
        {"Code=CallNoAnswered;action=Stop;index=1", false},
        {"Code=CallNoAnswered;index=1", false},
        {"Code=CallNoAnsweredEx;action=Start", false},
        {"Code=;action=Start", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(DahuaEventStream::isRing(c.line), c.rings);
    }
}

// The cap counts characters: a line of 65,536 two-byte characters is kept, one more drops it.
TEST(DahuaEventStreamTest, EndlessLineIsDroppedPastTheCapInCharacters)
{
    DahuaEventStream stream;
    std::string wide;
    for (std::size_t i = 0; i < DahuaEventStream::kMaxPendingCharacters; ++i)
        wide += "\xC3\xA9";
    EXPECT_TRUE(feed(stream, "Code=" + wide.substr(10)).empty());
    EXPECT_EQ(stream.pendingCharacters(), DahuaEventStream::kMaxPendingCharacters);
    EXPECT_TRUE(feed(stream, "x").empty());
    EXPECT_EQ(stream.pendingCharacters(), 0u);
    // The tail of the dropped line ends with the next line feed; the line after it is whole.
    EXPECT_EQ(feed(stream, "tail\r\nCode=Invite\r\n"), std::vector<std::string>{"Code=Invite"});
}

} // namespace
} // namespace kestrin::intercom
