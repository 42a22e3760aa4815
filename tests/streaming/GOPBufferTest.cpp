/*
 * Checks that a buffer of video samples holds a single group: a key frame of the current
 * generation and what was appended after it. Each case sets a generation with reset(), feeds
 * samples through append() and reads the result with copy(). A table covers the start, the
 * restart, the generation check and the count limit; a second test covers the byte limit and the
 * recovery from it.
 */
#include "streaming/GOPBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace kestrin::streaming {
namespace {

std::shared_ptr<const Sample> sample(bool key)
{
    auto s = std::make_shared<Sample>();
    s->isKey = key;
    s->data = {0, 0, 0, 1, 0x65};
    return s;
}

TEST(GOPBufferTest, KeepsOneGroupFromAKeyFrameOfTheCurrentStream)
{
    auto key = sample(true);
    auto delta = sample(false);
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, bool>> appends; // generation, key
        std::size_t kept;
    };
    // One key frame and 700 deltas make 701 appends, so the limit of 600 is passed by 101.
    std::vector<std::pair<std::uint64_t, bool>> overflow{{1, true}};
    for (int i = 0; i < 700; ++i)
        overflow.push_back({1, false});
    const Case cases[] = {
        {"nothing before a key frame", {{1, false}, {1, false}}, 0},
        {"key frame and what follows", {{1, false}, {1, true}, {1, false}, {1, false}}, 3},
        {"a key frame starts afresh", {{1, true}, {1, false}, {1, true}}, 1},
        {"other generations refused", {{0, true}, {2, true}, {1, true}, {2, false}}, 1},
        {"at most 600", overflow, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GOPBuffer gop;
        gop.reset(1);
        for (auto [generation, isKey] : c.appends)
            gop.append(generation, isKey ? key : delta);
        const auto kept = gop.copy();
        EXPECT_EQ(kept.size(), c.kept);
        if (!kept.empty()) {
            EXPECT_TRUE(kept.front()->isKey);
        }
        // Moving to generation 2 must also drop the group gathered for generation 1.
        gop.reset(2);
        EXPECT_TRUE(gop.copy().empty());
    }
}

TEST(GOPBufferTest, BoundsTheGroupByBytesUntilTheNextKeyFrame)
{
    // P frames padded with filler to 15 MiB each: legal, and without a byte bound 600 of them
    // would be kept.
    auto padded = std::make_shared<Sample>();
    padded->data.assign(15 * 1024 * 1024, 0);
    auto small = sample(false);
    GOPBuffer gop;
    gop.reset(1);
    gop.append(1, sample(true));
    for (int i = 0; i < 10; ++i)
        gop.append(1, padded);
    gop.append(1, small); // would follow a gap: not kept either
    auto kept = gop.copy();
    // Integer division gives the number of padded samples that fit; the 1 is the key frame. This
    // holds while the limit has room for its 5 bytes beyond the whole padded samples and admits
    // fewer than ten of them.
    ASSERT_EQ(kept.size(), 1u + GOPBuffer::kMaximumBytes / padded->data.size());
    std::size_t bytes = 0;
    for (const auto& s : kept)
        bytes += s->data.size();
    EXPECT_LE(bytes, GOPBuffer::kMaximumBytes);
    EXPECT_EQ(kept.back(), padded);

    // A fresh key frame starts the byte count over, so the small delta refused above is accepted
    // now.
    gop.append(1, sample(true));
    gop.append(1, small);
    EXPECT_EQ(gop.copy().size(), 2u);
}

} // namespace
} // namespace kestrin::streaming
