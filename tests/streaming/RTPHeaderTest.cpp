#include "streaming/RTPHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::streaming {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet with the given first byte, `headerWords` 32-bit words after the fixed header
// (CSRCs and extension), then payload bytes 0xA0, 0xA1, … and `tail` as the last bytes.
Bytes packet(std::uint8_t first, const Bytes& afterFixedHeader, std::size_t payload,
             const Bytes& tail = {})
{
    Bytes out = {first, 0xE0, 0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78, 0xCA, 0xFE, 0xBA, 0xBE};
    out.insert(out.end(), afterFixedHeader.begin(), afterFixedHeader.end());
    for (std::size_t i = 0; i < payload; ++i) out.push_back(std::uint8_t(0xA0 + i));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(RTPHeaderTest, PayloadExcludesCSRCsExtensionAndPadding)
{
    const Bytes twoCSRCs = {0, 0, 0, 1, 0, 0, 0, 2};
    const Bytes extensionOfTwoWords = {0xBE, 0xDE, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes both = twoCSRCs;
    both.insert(both.end(), extensionOfTwoWords.begin(), extensionOfTwoWords.end());
    struct Case {
        const char* name;
        Bytes packet;
        std::size_t payloadStart; // 0: the packet is skipped
        std::size_t payloadSize;
    };
    const Case cases[] = {
        {"plain", packet(0x80, {}, 5), 12, 5},
        {"two CSRCs", packet(0x82, twoCSRCs, 5), 20, 5},
        {"extension", packet(0x90, extensionOfTwoWords, 5), 24, 5},
        {"CSRCs and extension", packet(0x92, both, 5), 32, 5},
        {"padding of 3", packet(0xA0, {}, 5, {0, 0, 3}), 12, 5},
        {"padding count 0 leaves the payload whole", packet(0xA0, {}, 5, {0}), 12, 6},
        {"all three", packet(0xB2, both, 5, {9, 9, 9, 4}), 32, 5},
        {"only padding after the header", packet(0xA0, {}, 0, {0, 0, 3}), 0, 0},
        {"padding longer than the packet", packet(0xA0, {}, 2, {200}), 0, 0},
        {"extension header cut off", packet(0x90, {0xBE, 0xDE, 0}, 0), 0, 0},
        {"extension longer than the packet", packet(0x90, {0xBE, 0xDE, 0, 9}, 8), 0, 0},
        {"CSRC list longer than the packet", packet(0x8F, {}, 8), 0, 0},
        {"header only", packet(0x80, {}, 0), 0, 0},
        {"11 bytes", Bytes(11, 0x80), 0, 0},
        {"version 1", packet(0x40, {}, 5), 0, 0},
        {"version 3", packet(0xC0, {}, 5), 0, 0},
        {"highest version-2 first byte", packet(0xBF, Bytes(60, 0), 0, {1, 2, 3, 4}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = RTPHeader::parse(c.packet);
        if (c.payloadStart == 0) {
            EXPECT_FALSE(header);
            continue;
        }
        ASSERT_TRUE(header);
        EXPECT_EQ(header->payload.data(), c.packet.data() + c.payloadStart);
        EXPECT_EQ(header->payload.size(), c.payloadSize);
        EXPECT_TRUE(header->marker);
        EXPECT_EQ(header->payloadType, 0x60);
        EXPECT_EQ(header->sequence, 0xFFFE);
        EXPECT_EQ(header->timestamp, 0x12345678u);
        EXPECT_EQ(header->ssrc, 0xCAFEBABEu);
    }
}

} // namespace
} // namespace kestrin::streaming
