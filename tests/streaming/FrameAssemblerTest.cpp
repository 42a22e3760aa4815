#include "streaming/FrameAssembler.h"

#include "base/Text.h"
#include "streaming/VideoDecoder.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

// Allocations of this test program, counted while a test asks for it: whatever vector growth
// or library asks the allocator for, a unit's buffer included.
namespace {
std::atomic<bool> g_countLarge{false};
std::atomic<int> g_largeAllocations{0};
std::atomic<int> g_smallAllocations{0};
} // namespace

void* operator new(std::size_t size)
{
    if (g_countLarge.load(std::memory_order_relaxed)) {
        ++(size >= 4096 ? g_largeAllocations : g_smallAllocations);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The operator new above takes its memory from malloc, so free is its match; GCC, seeing the
// standard's new inlined into a caller, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace kestrin::streaming {
namespace {

using model::VideoCodec;
using test::Bytes;
using test::EncodedStream;
using test::StreamRecipe;
using Fmtp = std::map<std::string, std::string>;

const char* codecName(VideoCodec codec)
{
    return codec == VideoCodec::h265 ? "H.265" : "H.264";
}

// What came out of assembling a packet sequence and decoding every delivered sample, the way a
// tile or the probe does: a new decoder whenever the sample's format changes.
struct Outcome {
    std::vector<std::shared_ptr<const Sample>> samples;
    std::vector<std::string> pictureMD5;
    std::vector<std::pair<int, int>> pictureSizes;
    int decodeErrors = 0;
    // Samples after which the decoder did not hand out exactly one picture at once.
    int delayedPictures = 0;
};

Outcome assembleAndDecode(VideoCodec codec, const Fmtp& fmtp, const std::vector<Bytes>& packets)
{
    Outcome outcome;
    FrameAssembler assembler(codec, fmtp);
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        outcome.samples.push_back(std::move(sample));
    };
    for (const Bytes& packet : packets) {
        assembler.handleRTP(packet);
        assembler.checkInvariants();
    }

    std::unique_ptr<VideoDecoder> decoder;
    int pictures = 0;
    for (const auto& sample : outcome.samples) {
        if (!decoder || !(*decoder->format() == *sample->format)) {
            decoder = VideoDecoder::create(sample->format);
            if (!decoder) {
                ++outcome.decodeErrors;
                continue;
            }
            decoder->onPicture = [&](const Picture& picture) {
                ++pictures;
                outcome.pictureMD5.push_back(test::frameMD5(*picture.avFrame()));
                outcome.pictureSizes.emplace_back(picture.width(), picture.height());
            };
        }
        pictures = 0;
        if (decoder->decode(*sample) < 0) ++outcome.decodeErrors;
        if (pictures != 1) ++outcome.delayedPictures;
    }
    return outcome;
}

// Packet surgery on the payloader's output: gst writes plain 12-byte headers.
std::uint16_t sequenceOf(const Bytes& packet)
{
    return static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
}
std::uint32_t timestampOf(const Bytes& packet)
{
    return std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 |
           std::uint32_t(packet[6]) << 8 | packet[7];
}
void setTimestamp(Bytes& packet, std::uint32_t timestamp)
{
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
}
void setMarker(Bytes& packet, bool marker)
{
    packet[1] = static_cast<std::uint8_t>(marker ? packet[1] | 0x80 : packet[1] & 0x7F);
}
bool markerOf(const Bytes& packet)
{
    return (packet[1] & 0x80) != 0;
}
std::span<const std::uint8_t> payloadOf(const Bytes& packet)
{
    return std::span<const std::uint8_t>(packet).subspan(12);
}
// Sequence numbers made consecutive again from `first`, so that edits are not seen as loss.
void renumber(std::vector<Bytes>& packets, std::uint16_t first)
{
    for (Bytes& packet : packets) {
        packet[2] = static_cast<std::uint8_t>(first >> 8);
        packet[3] = static_cast<std::uint8_t>(first);
        ++first;
    }
}
Bytes makePacket(const Bytes& like, std::span<const std::uint8_t> payload, bool marker)
{
    Bytes packet(like.begin(), like.begin() + 12);
    setMarker(packet, marker);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}
// The index of the picture each packet belongs to, counted by timestamp changes.
std::vector<int> pictureIndexOfPackets(const std::vector<Bytes>& packets)
{
    std::vector<int> indices;
    int index = -1;
    std::uint32_t last = 0;
    for (const Bytes& packet : packets) {
        if (index < 0 || timestampOf(packet) != last) ++index;
        last = timestampOf(packet);
        indices.push_back(index);
    }
    return indices;
}
int nalTypeOf(VideoCodec codec, std::uint8_t first)
{
    return codec == VideoCodec::h265 ? (first >> 1) & 0x3F : first & 0x1F;
}
int packetTypeOf(VideoCodec codec, const Bytes& packet)
{
    return nalTypeOf(codec, payloadOf(packet)[0]);
}
bool isParameterSet(VideoCodec codec, int type)
{
    return codec == VideoCodec::h265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}
std::vector<std::string> pick(const std::vector<std::string>& all, int from, int to)
{
    return std::vector<std::string>(all.begin() + from, all.begin() + to);
}

class FrameAssemblerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    EncodedStream encode(const StreamRecipe& recipe)
    {
        auto folder = std::make_unique<test::TemporaryFolder>();
        EncodedStream stream = test::encodeStream(recipe, folder->path());
        m_folders.push_back(std::move(folder));
        return stream;
    }

private:
    std::vector<std::unique_ptr<test::TemporaryFolder>> m_folders;
};

// The core promise: a real encoder's stream through a real third-party payloader comes out of
// the assembler as samples that decode to exactly the pictures of the encoder's own byte stream.
TEST_F(FrameAssemblerTest, AssembledStreamDecodesBitExactlyLikeTheEncoderOutput)
{
    struct Case {
        VideoCodec codec;
        bool aggregate;
        int mtu;
        bool sdpSets;
    };
    const Case cases[] = {
        {VideoCodec::h264, true, 400, true},
        {VideoCodec::h264, false, 1400, false},
        {VideoCodec::h265, true, 400, true},
        {VideoCodec::h265, false, 1400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(codecName(c.codec)) + (c.aggregate ? " aggregated" : " single") +
                     " mtu " + std::to_string(c.mtu) + (c.sdpSets ? " with sprop" : " in-band"));
        StreamRecipe recipe;
        recipe.codec = c.codec;
        recipe.aggregate = c.aggregate;
        recipe.mtu = c.mtu;
        recipe.frames = 30;
        EncodedStream stream = encode(recipe);
        const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
        ASSERT_EQ(reference.size(), 30u);

        std::set<int> packetTypes;
        for (const Bytes& packet : stream.packets)
            packetTypes.insert(packetTypeOf(c.codec, packet));
        const int fragmentType = c.codec == VideoCodec::h265 ? 49 : 28;
        const int aggregateType = c.codec == VideoCodec::h265 ? 48 : 24;
        EXPECT_TRUE(packetTypes.count(fragmentType)) << "the stream should exercise fragments";
        EXPECT_EQ(packetTypes.count(aggregateType) > 0, c.aggregate);
        // The input does hold what must not come out: delimiters in the encoder's stream and,
        // aggregated, the parameter sets (VPS, SPS, PPS for H.265) inside aggregation packets.
        std::set<int> elementaryTypes;
        for (auto unit : test::annexBUnits(stream.elementary)) {
            elementaryTypes.insert(nalTypeOf(c.codec, unit[0]));
        }
        EXPECT_TRUE(elementaryTypes.count(c.codec == VideoCodec::h265 ? 35 : 9));
        if (c.aggregate) {
            std::set<int> aggregated;
            for (const Bytes& packet : stream.packets) {
                if (packetTypeOf(c.codec, packet) != aggregateType) continue;
                auto units = payloadOf(packet).subspan(c.codec == VideoCodec::h265 ? 2 : 1);
                for (std::size_t at = 0; at + 3 <= units.size();) {
                    aggregated.insert(nalTypeOf(c.codec, units[at + 2]));
                    at += 2 + (std::size_t{units[at]} << 8 | units[at + 1]);
                }
            }
            const std::set<int> sets =
                c.codec == VideoCodec::h265 ? std::set<int>{32, 33, 34} : std::set<int>{7, 8};
            for (int type : sets)
                EXPECT_TRUE(aggregated.count(type)) << "NAL type " << type;
        }

        Outcome outcome =
            assembleAndDecode(c.codec, c.sdpSets ? test::fmtpFor(stream) : Fmtp(), stream.packets);
        EXPECT_EQ(outcome.pictureMD5, reference);
        EXPECT_EQ(outcome.decodeErrors, 0);
        EXPECT_EQ(outcome.delayedPictures, 0);
        ASSERT_EQ(outcome.samples.size(), 30u);

        std::set<const VideoFormat*> formats;
        const std::uint32_t firstTime = timestampOf(stream.packets.front());
        for (std::size_t i = 0; i < outcome.samples.size(); ++i) {
            const Sample& sample = *outcome.samples[i];
            formats.insert(sample.format.get());
            EXPECT_EQ(sample.isKey, i % 10 == 0) << "sample " << i;
            EXPECT_TRUE(sample.displayImmediately);
            EXPECT_EQ(sample.presentationTime,
                      std::int64_t{static_cast<std::uint32_t>(firstTime + 3600 * i)});
            // Parameter sets and delimiters never travel inside a unit; the rest is whole
            // length-prefixed NAL units.
            std::size_t at = 0;
            while (at < sample.data.size()) {
                ASSERT_LE(at + 5, sample.data.size());
                const std::size_t size =
                    std::size_t{sample.data[at]} << 24 | std::size_t{sample.data[at + 1]} << 16 |
                    std::size_t{sample.data[at + 2]} << 8 | sample.data[at + 3];
                const int type = nalTypeOf(c.codec, sample.data[at + 4]);
                EXPECT_FALSE(isParameterSet(c.codec, type)) << "sample " << i;
                EXPECT_NE(type, c.codec == VideoCodec::h265 ? 35 : 9)
                    << "delimiter in sample " << i;
                at += 4 + size;
            }
            EXPECT_EQ(at, sample.data.size());
        }
        // The payloader repeats identical parameter sets before every key frame: built once.
        EXPECT_EQ(formats.size(), 1u);
        EXPECT_EQ(outcome.samples.front()->format->width(), 320);
        EXPECT_EQ(outcome.samples.front()->format->height(), 240);
    }
}

// Loss and late joining: whatever is lost, delivery resumes at the next key unit and every
// picture that is shown is bit-exact; nothing damaged reaches the decoder.
TEST_F(FrameAssemblerTest, ResumesAtNextKeyUnitAfterLossWithoutDamagedPictures)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 30;
        recipe.mtu = 300;
        EncodedStream stream = encode(recipe);
        const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
        ASSERT_EQ(reference.size(), 30u);
        const std::vector<int> pictureOf = pictureIndexOfPackets(stream.packets);
        const int fragmentType = codec == VideoCodec::h265 ? 49 : 28;
        auto fragmentStartBit = [&](const Bytes& packet) {
            return payloadOf(packet)[codec == VideoCodec::h265 ? 2 : 1] & 0x80;
        };
        auto fragmentEndBit = [&](const Bytes& packet) {
            return payloadOf(packet)[codec == VideoCodec::h265 ? 2 : 1] & 0x40;
        };
        // A middle fragment (neither start nor end) of the given picture.
        auto middleFragmentOf = [&](int picture) {
            for (std::size_t i = 0; i < stream.packets.size(); ++i) {
                const Bytes& packet = stream.packets[i];
                if (pictureOf[i] == picture && packetTypeOf(codec, packet) == fragmentType &&
                    !fragmentStartBit(packet) && !fragmentEndBit(packet)) {
                    return i;
                }
            }
            ADD_FAILURE() << "picture " << picture << " has no middle fragment";
            return std::size_t{0};
        };
        auto firstPacketOf = [&](int picture) {
            for (std::size_t i = 0; i < stream.packets.size(); ++i) {
                if (pictureOf[i] == picture) return i;
            }
            return std::size_t{0};
        };

        struct Case {
            const char* name;
            std::vector<Bytes> packets;
            std::vector<std::string> expected;
        };
        std::vector<Case> cases;
        {
            std::vector<Bytes> packets = stream.packets;
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(middleFragmentOf(3)));
            std::vector<std::string> expected = pick(reference, 0, 3);
            auto rest = pick(reference, 10, 30);
            expected.insert(expected.end(), rest.begin(), rest.end());
            cases.push_back({"fragment lost in a predicted picture", packets, expected});
        }
        {
            // The first key slice of picture 10 loses a fragment. x264 cuts its pictures into
            // several slices: the slices after the loss must not pass for a key unit.
            std::size_t at = firstPacketOf(10);
            auto keySliceStart = [&](const Bytes& packet) {
                if (packetTypeOf(codec, packet) != fragmentType || !fragmentStartBit(packet)) {
                    return false;
                }
                const int type = codec == VideoCodec::h265 ? payloadOf(packet)[2] & 0x3F
                                                           : payloadOf(packet)[1] & 0x1F;
                return codec == VideoCodec::h265 ? type >= 16 && type <= 21 : type == 5;
            };
            while (!keySliceStart(stream.packets[at]))
                ++at;
            ASSERT_EQ(pictureOf[at], 10);
            ASSERT_FALSE(fragmentEndBit(stream.packets[at + 1]));
            std::vector<Bytes> packets = stream.packets;
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(at + 1));
            std::vector<std::string> expected = pick(reference, 0, 10);
            auto rest = pick(reference, 20, 30);
            expected.insert(expected.end(), rest.begin(), rest.end());
            cases.push_back(
                {"fragment lost in the first slice of a key picture", packets, expected});
        }
        {
            // Only the picture before the key picture is damaged: no need to wait a whole GOP.
            std::vector<Bytes> packets = stream.packets;
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(firstPacketOf(10) - 1));
            std::vector<std::string> expected = pick(reference, 0, 9);
            auto rest = pick(reference, 10, 30);
            expected.insert(expected.end(), rest.begin(), rest.end());
            cases.push_back({"last packet before a key picture lost", packets, expected});
        }
        {
            // Joining a running stream: the first packets belong to a predicted picture.
            std::vector<Bytes> packets(stream.packets.begin() +
                                           static_cast<std::ptrdiff_t>(firstPacketOf(4)),
                                       stream.packets.end());
            cases.push_back({"stream joined mid-GOP", packets, pick(reference, 10, 30)});
        }
        {
            // A whole picture's last packet gone: its marker is lost with it.
            std::vector<Bytes> packets = stream.packets;
            const std::size_t last = firstPacketOf(6) - 1;
            ASSERT_TRUE(markerOf(packets[last]));
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(last));
            std::vector<std::string> expected = pick(reference, 0, 5);
            auto rest = pick(reference, 10, 30);
            expected.insert(expected.end(), rest.begin(), rest.end());
            cases.push_back({"last packet of a picture lost", packets, expected});
        }
        {
            // 100 → 102 is a loss even when the packets themselves are all present.
            std::vector<Bytes> packets = stream.packets;
            renumber(packets, 100);
            const std::size_t at = firstPacketOf(12);
            for (std::size_t i = at; i < packets.size(); ++i) {
                const auto sequence = static_cast<std::uint16_t>(sequenceOf(packets[i]) + 1);
                packets[i][2] = static_cast<std::uint8_t>(sequence >> 8);
                packets[i][3] = static_cast<std::uint8_t>(sequence);
            }
            std::vector<std::string> expected = pick(reference, 0, 12);
            auto rest = pick(reference, 20, 30);
            expected.insert(expected.end(), rest.begin(), rest.end());
            cases.push_back({"sequence gap without missing data", packets, expected});
        }
        {
            // 65535 → 0 is not a loss.
            std::vector<Bytes> packets = stream.packets;
            renumber(packets, static_cast<std::uint16_t>(65536 - packets.size() / 2));
            cases.push_back({"sequence wraps", packets, reference});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codecName(codec)) + ": " + c.name);
            Outcome outcome = assembleAndDecode(codec, test::fmtpFor(stream), c.packets);
            EXPECT_EQ(outcome.pictureMD5, c.expected);
            EXPECT_EQ(outcome.decodeErrors, 0);
            ASSERT_FALSE(outcome.samples.empty());
            EXPECT_TRUE(outcome.samples.front()->isKey);
        }
    }
}

// Without any marker bit a unit is closed by the next timestamp; only the very last one stays
// open, as nothing follows it.
TEST_F(FrameAssemblerTest, TimestampChangeClosesUnitsWhenMarkersAreMissing)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codecName(codec));
        StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 20;
        EncodedStream stream = encode(recipe);
        const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
        ASSERT_EQ(reference.size(), 20u);
        std::vector<Bytes> packets = stream.packets;
        for (Bytes& packet : packets)
            setMarker(packet, false);
        Outcome outcome = assembleAndDecode(codec, test::fmtpFor(stream), packets);
        EXPECT_EQ(outcome.pictureMD5, pick(reference, 0, 19));
        EXPECT_EQ(outcome.delayedPictures, 0);
    }
}

// A camera that changes resolution: the second stream's parameter sets arrive in-band before
// its first key frame, the format is rebuilt for that unit and the new size is reported. Also
// the Reolink layout, where SPS and PPS come with the marker bit and the previous picture's
// timestamp: the key unit that follows must still carry the new sets.
TEST_F(FrameAssemblerTest, RebuildsFormatWhenTheStreamChangesResolution)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        for (bool reolinkLayout : {false, true}) {
            SCOPED_TRACE(std::string(codecName(codec)) + (reolinkLayout ? " reolink" : ""));
            StreamRecipe first;
            first.codec = codec;
            first.frames = 12;
            first.aggregate = !reolinkLayout;
            StreamRecipe second = first;
            second.width = 176;
            second.height = 144;
            second.pattern = "smpte";
            EncodedStream a = encode(first);
            EncodedStream b = encode(second);
            std::vector<std::string> reference = test::ffmpegFrameMD5(a.elementaryFile);
            const std::vector<std::string> referenceB = test::ffmpegFrameMD5(b.elementaryFile);
            reference.insert(reference.end(), referenceB.begin(), referenceB.end());
            ASSERT_EQ(reference.size(), 24u);

            // The second stream continues the first one's clock and numbering.
            std::vector<Bytes> packets = a.packets;
            const std::uint32_t lastTime = timestampOf(a.packets.back());
            const std::uint32_t shift = lastTime + 3600 - timestampOf(b.packets.front());
            for (Bytes packet : b.packets) {
                setTimestamp(packet, timestampOf(packet) + shift);
                packets.push_back(std::move(packet));
            }
            if (reolinkLayout) {
                // Only the sets ahead of a picture's first slice; the payloader also repeats
                // them between the slices of a key picture, and those stay as they are.
                std::uint32_t previous = timestampOf(packets.front()) - 3600;
                std::uint32_t current = previous;
                bool sliceSeen = false;
                for (Bytes& packet : packets) {
                    const std::uint32_t time = timestampOf(packet);
                    if (time != current) {
                        previous = current;
                        current = time;
                        sliceSeen = false;
                    }
                    const int type = packetTypeOf(codec, packet);
                    if (isParameterSet(codec, type) && !sliceSeen) {
                        setTimestamp(packet, previous);
                        setMarker(packet, true);
                    } else if (!isParameterSet(codec, type) &&
                               type != (codec == VideoCodec::h265 ? 35 : 9)) {
                        sliceSeen = true;
                    }
                }
            }
            renumber(packets, 60000);

            Outcome outcome = assembleAndDecode(codec, test::fmtpFor(a), packets);
            EXPECT_EQ(outcome.pictureMD5, reference);
            EXPECT_EQ(outcome.decodeErrors, 0);
            ASSERT_EQ(outcome.samples.size(), 24u);
            EXPECT_EQ(outcome.samples[11]->format, outcome.samples[0]->format);
            EXPECT_NE(outcome.samples[12]->format, outcome.samples[11]->format);
            EXPECT_EQ(outcome.samples[23]->format, outcome.samples[12]->format);
            EXPECT_EQ(outcome.samples[0]->format->width(), 320);
            EXPECT_EQ(outcome.samples[12]->format->width(), 176);
            EXPECT_EQ(outcome.samples[12]->format->height(), 144);
            EXPECT_EQ(outcome.pictureSizes.back(), std::make_pair(176, 144));
        }
    }
}

// Parameter sets from the SDP that are missing, empty (Hikvision door stations send
// "sprop-parameter-sets=") or unreadable: units are dropped until the stream's own sets arrive.
TEST_F(FrameAssemblerTest, WaitsForInBandParameterSetsWhenTheSDPHasNoUsableOnes)
{
    StreamRecipe recipe;
    recipe.frames = 30;
    recipe.aggregate = false;
    EncodedStream stream = encode(recipe);
    const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
    ASSERT_EQ(reference.size(), 30u);

    // The first key frame loses its PPS (the payloader repeats it between slices): nothing can
    // be shown before the second key frame.
    std::vector<Bytes> withoutFirstPPS;
    const std::vector<int> pictureOf = pictureIndexOfPackets(stream.packets);
    for (std::size_t i = 0; i < stream.packets.size(); ++i) {
        if (pictureOf[i] == 0 && packetTypeOf(VideoCodec::h264, stream.packets[i]) == 8) continue;
        withoutFirstPPS.push_back(stream.packets[i]);
    }
    renumber(withoutFirstPPS, 7);

    struct Case {
        const char* name;
        Fmtp fmtp;
        const std::vector<Bytes>* packets;
        int firstPicture;
    };
    const Case cases[] = {
        {"no fmtp at all", {}, &stream.packets, 0},
        {"empty sprop-parameter-sets", {{"sprop-parameter-sets", ""}}, &stream.packets, 0},
        {"sprop that is not base64", {{"sprop-parameter-sets", "%%%,***"}}, &stream.packets, 0},
        {"sprop sets libavcodec refuses",
         {{"sprop-parameter-sets", "Z/8=,aP8="}},
         &stream.packets,
         0},
        {"in-band SPS but no PPS before the first key frame", {}, &withoutFirstPPS, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = assembleAndDecode(VideoCodec::h264, c.fmtp, *c.packets);
        EXPECT_EQ(outcome.pictureMD5, pick(reference, c.firstPicture, 30));
    }
}

// Quirks other clients met in real streams, applied to a real payloader's output: each must
// still decode bit-exactly.
TEST_F(FrameAssemblerTest, DecodesStreamsWithDeviceQuirks)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 20;
        recipe.aggregate = false;
        recipe.mtu = 500;
        EncodedStream stream = encode(recipe);
        const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
        ASSERT_EQ(reference.size(), 20u);
        const bool h265 = codec == VideoCodec::h265;
        const int fragmentType = h265 ? 49 : 28;

        struct Case {
            const char* name;
            std::vector<Bytes> packets;
            Fmtp fmtp;
        };
        std::vector<Case> cases;
        {
            // Each parameter set split over three fragmentation units.
            std::vector<Bytes> packets;
            for (const Bytes& packet : stream.packets) {
                const int type = packetTypeOf(codec, packet);
                if (!isParameterSet(codec, type)) {
                    packets.push_back(packet);
                    continue;
                }
                const std::span<const std::uint8_t> nal = payloadOf(packet);
                const std::size_t headerSize = h265 ? 2 : 1;
                const std::span<const std::uint8_t> body = nal.subspan(headerSize);
                const std::size_t piece = (body.size() + 2) / 3;
                for (std::size_t at = 0; at < body.size(); at += piece) {
                    Bytes fu;
                    if (h265) {
                        fu = {static_cast<std::uint8_t>((nal[0] & 0x81) | (fragmentType << 1)),
                              nal[1], static_cast<std::uint8_t>(type)};
                    } else {
                        fu = {static_cast<std::uint8_t>((nal[0] & 0xE0) | fragmentType),
                              static_cast<std::uint8_t>(type)};
                    }
                    std::uint8_t& fuHeader = fu.back();
                    if (at == 0) fuHeader |= 0x80;
                    if (at + piece >= body.size()) fuHeader |= 0x40;
                    const auto chunk = body.subspan(at, std::min(piece, body.size() - at));
                    fu.insert(fu.end(), chunk.begin(), chunk.end());
                    packets.push_back(makePacket(packet, fu, markerOf(packet)));
                }
            }
            renumber(packets, 1);
            cases.push_back({"parameter sets inside fragmentation units", packets, {}});
        }
        {
            // Two zero bytes after every NAL unit (trailing_zero_8bits kept by the camera).
            std::vector<Bytes> packets = stream.packets;
            for (Bytes& packet : packets) {
                const int type = packetTypeOf(codec, packet);
                const bool lastFragment =
                    type == fragmentType && (payloadOf(packet)[h265 ? 2 : 1] & 0x40) != 0;
                if (type != fragmentType || lastFragment) packet.insert(packet.end(), {0, 0});
            }
            cases.push_back({"trailing zero bytes after NAL units", packets, {}});
        }
        {
            // A stray byte after the SPS's stop bit, in-band and in the SDP alike.
            const int spsType = h265 ? 33 : 7;
            std::vector<Bytes> packets = stream.packets;
            for (Bytes& packet : packets) {
                if (packetTypeOf(codec, packet) == spsType) packet.push_back(0x5A);
            }
            Fmtp fmtp = test::fmtpFor(stream);
            cases.push_back({"stray byte at the end of the SPS", packets, {}});
        }
        {
            // Two CSRCs, a two-word header extension and three bytes of padding on every packet.
            std::vector<Bytes> packets;
            for (const Bytes& packet : stream.packets) {
                Bytes out(packet.begin(), packet.begin() + 12);
                out[0] = static_cast<std::uint8_t>(0x80 | 0x20 | 0x10 | 2);
                out.insert(out.end(), {1, 2, 3, 4, 5, 6, 7, 8});
                out.insert(out.end(), {0xBE, 0xDE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 9, 9, 9, 9});
                const auto payload = payloadOf(packet);
                out.insert(out.end(), payload.begin(), payload.end());
                out.insert(out.end(), {0xEE, 0xEE, 3});
                packets.push_back(std::move(out));
            }
            cases.push_back(
                {"CSRCs, header extension and padding", packets, test::fmtpFor(stream)});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codecName(codec)) + ": " + c.name);
            Outcome outcome = assembleAndDecode(codec, c.fmtp, c.packets);
            EXPECT_EQ(outcome.pictureMD5, reference);
            EXPECT_EQ(outcome.decodeErrors, 0);
            ASSERT_FALSE(outcome.samples.empty());
            EXPECT_EQ(outcome.samples.front()->format->width(), 320);
        }
    }
}

// Hand-made packets for what no payloader sends: malformed headers, short and truncated
// payloads. Nothing of it may reach the output, and a real key unit afterwards still does.
TEST_F(FrameAssemblerTest, SkipsMalformedPacketsSilently)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codecName(codec));
        StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 10;
        EncodedStream stream = encode(recipe);
        const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
        const Bytes& like = stream.packets.front();
        const bool h265 = codec == VideoCodec::h265;

        // Payloads no unit may be made of, under valid headers and the marker bit.
        std::vector<Bytes> packets = {
            makePacket(like, Bytes{0x7C, 0x85}, true),                      // FU-A header only
            makePacket(like, Bytes{0x78, 0x00, 0x10, 0x65, 1}, true),       // STAP-A runs past
            makePacket(like, Bytes{0x62, 0x01}, true),                      // H.265: 2 bytes
            makePacket(like, Bytes{0x60, 0x01, 0x00, 0x20, 0x26, 1}, true), // AP runs past
            makePacket(like, Bytes{0x64, 0x01, 0x26, 0x01, 0xAA}, true),    // PACI
        };
        if (h265) packets.push_back(makePacket(like, Bytes{0x26, 0x01}, true)); // IDR, 2 bytes
        for (Bytes& packet : packets)
            setTimestamp(packet, timestampOf(like) - 3600);
        packets.insert(packets.end(), stream.packets.begin(), stream.packets.end());
        renumber(packets, 500);

        // Packets skipped before their sequence number is looked at: they neither count as
        // loss nor disturb the unit they fall into.
        std::vector<Bytes> ignored = {
            Bytes(like.begin(), like.begin() + 11),    // shorter than 12 bytes
            makePacket(like, Bytes{0x65, 1, 2}, true), // RTP version 1, below
            makePacket(like, Bytes{}, true),           // empty payload
            makePacket(like, Bytes{}, true),           // extension runs past the end, below
            makePacket(like, Bytes{0x65, 0xFF}, true), // padding longer than the packet, below
        };
        ignored[1][0] = 0x40;
        ignored[3][0] = 0x90;
        ignored[4][0] = 0xA0;
        packets.insert(packets.begin() + 8, ignored.begin(), ignored.end());

        Outcome outcome = assembleAndDecode(codec, test::fmtpFor(stream), packets);
        EXPECT_EQ(outcome.pictureMD5, reference);
        EXPECT_EQ(outcome.decodeErrors, 0);
    }
}

// A unit that never ends (no marker, no new timestamp, no fragment end) is dropped at the
// ceiling as a loss; the stream recovers at its next key unit.
TEST_F(FrameAssemblerTest, DropsAccessUnitThatOutgrowsTheCeiling)
{
    StreamRecipe recipe;
    recipe.frames = 20;
    EncodedStream stream = encode(recipe);
    const std::vector<std::string> reference = test::ffmpegFrameMD5(stream.elementaryFile);
    ASSERT_EQ(reference.size(), 20u);
    const std::vector<int> pictureOf = pictureIndexOfPackets(stream.packets);

    for (bool fragmented : {true, false}) {
        SCOPED_TRACE(fragmented ? "one endless fragmented NAL unit" : "endless single NAL units");
        std::vector<Bytes> packets;
        std::size_t i = 0;
        for (; pictureOf[i] < 3; ++i)
            packets.push_back(stream.packets[i]);
        // Picture 3 is replaced by 17 MiB of slice data under one timestamp.
        const Bytes& like = stream.packets[i];
        Bytes payload(1400, 0x11);
        if (fragmented) {
            payload[0] = 0x7C;
            payload[1] = 0x81;
            packets.push_back(makePacket(like, payload, false));
            payload[1] = 0x01;
        } else {
            payload[0] = 0x41;
        }
        const std::size_t count = (17u << 20) / payload.size();
        for (std::size_t n = 0; n < count; ++n)
            packets.push_back(makePacket(like, payload, false));
        for (; i < stream.packets.size(); ++i) {
            if (pictureOf[i] > 3) packets.push_back(stream.packets[i]);
        }
        renumber(packets, 0);

        Outcome outcome = assembleAndDecode(VideoCodec::h264, test::fmtpFor(stream), packets);
        std::vector<std::string> expected = pick(reference, 0, 3);
        const auto rest = pick(reference, 10, 20);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(outcome.pictureMD5, expected);
        for (const auto& sample : outcome.samples) {
            EXPECT_LE(sample->data.size(), FrameAssembler::kMaxAccessUnitSize);
        }
    }
}

// The format parameters of the first "a=fmtp:" line of an SDP, keys lower-cased.
Fmtp fmtpOfSDP(const std::string& sdp)
{
    Fmtp fmtp;
    const std::size_t line = sdp.find("a=fmtp:");
    if (line == std::string::npos) return fmtp;
    const std::size_t end = sdp.find_first_of("\r\n", line);
    std::string text = sdp.substr(line, end - line);
    text = text.substr(text.find(' ') + 1);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t semicolon = text.find(';', at);
        if (semicolon == std::string::npos) semicolon = text.size();
        const std::string piece = text::trimmed(text.substr(at, semicolon - at));
        const std::size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            fmtp[text::toLowerASCII(piece.substr(0, equals))] = piece.substr(equals + 1);
        }
        at = semicolon + 1;
    }
    return fmtp;
}

// Parameter sets of real cameras' SDPs give the picture size the camera announces beside them
// (a=x-dimensions), once a key slice closes a unit and the format is built.
// A live stream in its steady state: each group of pictures is kept (as the GOP buffer keeps it
// for snapshots) until the next key frame replaces it. Once the first groups have gone round,
// units are assembled in buffers handed back by earlier ones: of 100 units, a few at most ask
// the allocator for a buffer (a key frame larger than every kept buffer), where each used to ask
// once or more; and each unit makes a single small allocation, its sample.
TEST_F(FrameAssemblerTest, ReusesTheBuffersOfSamplesOnceTheirGroupIsDropped)
{
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codecName(codec));
        StreamRecipe recipe;
        recipe.codec = codec;
        // Fine still checkers: key frames several times the size of the
        // P frames between them, and past the smallest buffer a unit starts in.
        recipe.width = 640;
        recipe.height = 480;
        recipe.pattern = "checkers-1";
        recipe.bitrate = 6000;
        recipe.frames = 160;
        recipe.keyInterval = 10;
        recipe.mtu = 1400;
        EncodedStream stream = encode(recipe);
        FrameAssembler assembler(codec, {});
        std::vector<std::shared_ptr<const Sample>> group;
        int units = 0;
        SampleBufferPool::Counters afterWarmUp;
        assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
            if (sample->isKey) group.clear();
            group.push_back(std::move(sample));
            if (++units == 60) {
                afterWarmUp = assembler.bufferPool().counters();
                g_largeAllocations = 0;
                g_smallAllocations = 0;
                g_countLarge = true;
            }
        };
        for (const Bytes& packet : stream.packets)
            assembler.handleRTP(packet);
        g_countLarge = false;
        ASSERT_EQ(units, 160);
        std::size_t largestKey = 0;
        for (const auto& sample : group)
            if (sample->isKey) largestKey = std::max(largestKey, sample->data.size());
        EXPECT_GT(largestKey, FrameAssembler::kMinimumUnitCapacity);
        const auto atEnd = assembler.bufferPool().counters();
        EXPECT_LE(g_largeAllocations.load(), 5);
        // The sample and its shared count come in one block.
        EXPECT_LE(g_smallAllocations.load(), 100);
        EXPECT_LE(atEnd.allocated - afterWarmUp.allocated, 5u);
        EXPECT_GE(atEnd.reused - afterWarmUp.reused, 95u);
        // The pool holds about the groups in flight, not the whole stream's buffers.
        EXPECT_LE(atEnd.allocated, 40u);
    }
}

// Samples may outlive their assembler (a snapshot still decoding the last group); their
// buffers stay theirs and go back to a pool that lives as long as they do.
TEST_F(FrameAssemblerTest, SamplesOutliveTheirAssembler)
{
    StreamRecipe recipe;
    recipe.frames = 20;
    EncodedStream stream = encode(recipe);
    std::vector<std::shared_ptr<const Sample>> samples;
    {
        FrameAssembler assembler(VideoCodec::h264, {});
        assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
            samples.push_back(std::move(sample));
        };
        for (const Bytes& packet : stream.packets)
            assembler.handleRTP(packet);
    }
    ASSERT_EQ(samples.size(), 20u);
    auto decoder = VideoDecoder::create(samples.front()->format);
    ASSERT_TRUE(decoder);
    int pictures = 0;
    decoder->onPicture = [&](const Picture&) { ++pictures; };
    for (const auto& sample : samples)
        EXPECT_EQ(decoder->decode(*sample), 0);
    EXPECT_EQ(pictures, 20);
    samples.clear();
}

TEST(FrameAssemblerSDPTest, BuildsFormatFromRealCamerasParameterSets)
{
    struct Case {
        const char* fixture;
        VideoCodec codec;
        int width;
        int height;
    };
    const Case cases[] = {
        {"rtsp/retina_hikvision_describe.txt", VideoCodec::h264, 1920, 1080},
        {"rtsp/retina_anpviz_sdp.txt", VideoCodec::h264, 704, 576},
        {"rtsp/go2rtc_sdp_hikvision_pcm_audio.sdp", VideoCodec::h264, 3200, 1800},
        // The SDP says "x-dimensions: 1280, 720", but its SPS declares 1280×704 without a
        // conformance window (read by hand as well): the SPS is what the decoder goes by.
        {"rtsp/retina_anjvision_describe.txt", VideoCodec::h265, 1280, 704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Fmtp fmtp = fmtpOfSDP(test::readFixture(c.fixture));
        ASSERT_FALSE(fmtp.empty());
        // Also the sets with the white space, missing padding and empty pieces some cameras send.
        Fmtp untidy = fmtp;
        for (auto& [key, value] : untidy) {
            if (key.rfind("sprop", 0) != 0) continue;
            while (!value.empty() && value.back() == '=')
                value.pop_back();
            value = " " + value + " ";
            if (key == "sprop-parameter-sets") value = "," + value + ",,";
        }
        for (const Fmtp* parameters : {&fmtp, static_cast<const Fmtp*>(&untidy)}) {
            FrameAssembler assembler(c.codec, *parameters);
            int delivered = 0;
            assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
                ++delivered;
                EXPECT_EQ(sample->format->width(), c.width);
                EXPECT_EQ(sample->format->height(), c.height);
            };
            Bytes packet = {0x80, 0xE0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
            if (c.codec == VideoCodec::h265)
                packet.insert(packet.end(), {0x26, 0x01, 0xAF, 0x00});
            else
                packet.insert(packet.end(), {0x65, 0x88, 0x84, 0x00});
            assembler.handleRTP(packet);
            EXPECT_EQ(delivered, 1);
        }
    }

    // Without one of the needed sets nothing is delivered.
    Fmtp h264 = fmtpOfSDP(test::readFixture("rtsp/retina_hikvision_describe.txt"));
    h264["sprop-parameter-sets"] =
        h264["sprop-parameter-sets"].substr(0, h264["sprop-parameter-sets"].find(','));
    Fmtp h265 = fmtpOfSDP(test::readFixture("rtsp/retina_anjvision_describe.txt"));
    h265.erase("sprop-vps");
    for (auto [codec, fmtp] :
         {std::pair{VideoCodec::h264, h264}, std::pair{VideoCodec::h265, h265}}) {
        FrameAssembler assembler(codec, fmtp);
        int delivered = 0;
        assembler.onSample = [&](std::shared_ptr<const Sample>) { ++delivered; };
        Bytes packet = {0x80, 0xE0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (codec == VideoCodec::h265)
            packet.insert(packet.end(), {0x26, 0x01, 0xAF, 0x00});
        else
            packet.insert(packet.end(), {0x65, 0x88, 0x84, 0x00});
        assembler.handleRTP(packet);
        EXPECT_EQ(delivered, 0);
        EXPECT_EQ(assembler.format(), nullptr);
    }
}

// NAL units take their place in the unit as they complete: one that arrives between the
// fragments of another comes first, a fragmented unit still open when the unit closes carries
// over to the next one, and a new start abandons an unfinished one.
TEST(FrameAssemblerLayoutTest, PlacesNALUnitsAroundFragmentsInArrivalOrderOfCompletion)
{
    const Fmtp fmtp = fmtpOfSDP(test::readFixture("rtsp/retina_hikvision_describe.txt"));
    struct Packet {
        std::uint32_t timestamp;
        bool marker;
        Bytes payload;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"single NAL unit between fragments",
         {{1, false, {0x7C, 0x85, 0xAA, 0xBB}},
          {1, false, {0x06, 0x01}},
          {1, false, {0x7C, 0x45, 0xCC}},
          {1, true, {0x65, 0x88}}},
         {{0, 0, 0, 2, 0x06, 0x01, 0, 0, 0, 4, 0x65, 0xAA, 0xBB, 0xCC, 0, 0, 0, 2, 0x65, 0x88}}},
        {"fragmented NAL unit open across a new timestamp",
         {{1, false, {0x65, 0x88}},
          {1, false, {0x7C, 0x85, 0xAA}},
          {2, false, {0x7C, 0x45, 0xBB}},
          {2, true, {0x61, 0x9A}}},
         {{0, 0, 0, 2, 0x65, 0x88}, {0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x61, 0x9A}}},
        {"new start abandons an unfinished fragmented NAL unit",
         {{1, false, {0x7C, 0x85, 0xAA, 0xAA}},
          {1, false, {0x7C, 0x05, 0xAA}},
          {1, false, {0x7C, 0xC5, 0xDD}},
          {1, true, {0x06, 0x01}}},
         {{0, 0, 0, 2, 0x65, 0xDD, 0, 0, 0, 2, 0x06, 0x01}}},
        {"fragmented parameter set and delimiter leave no trace in the unit",
         {{1, false, {0x09, 0xF0}},
          {1, false, {0x7C, 0x88, 0xEE}},
          {1, false, {0x7C, 0x48, 0x38, 0x80}},
          {1, true, {0x65, 0x88}}},
         {{0, 0, 0, 2, 0x65, 0x88}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler assembler(VideoCodec::h264, fmtp);
        std::vector<Bytes> units;
        assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
            units.push_back(sample->data);
        };
        std::uint16_t sequence = 10;
        for (const Packet& packet : c.packets) {
            Bytes bytes = {0x80, static_cast<std::uint8_t>(packet.marker ? 0xE0 : 0x60),
                           0,    static_cast<std::uint8_t>(sequence++),
                           0,    0,
                           0,    static_cast<std::uint8_t>(packet.timestamp),
                           0,    0,
                           0,    1};
            bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
            assembler.handleRTP(bytes);
            assembler.checkInvariants();
        }
        EXPECT_EQ(units, c.units);
    }
}

// A peer may keep a large fragmented NAL unit open and meanwhile send tiny packets that close
// units (a new timestamp each) and add NAL units that go in front of the fragment. Each packet
// must cost what its own bytes cost: the open fragment is neither moved nor carried inside the
// units delivered meanwhile, and it still completes intact.
TEST(FrameAssemblerLayoutTest, PacketsAroundAnOpenFragmentLeaveItWhereItIs)
{
    const Fmtp fmtp = fmtpOfSDP(test::readFixture("rtsp/retina_hikvision_describe.txt"));
    FrameAssembler assembler(VideoCodec::h264, fmtp);
    std::vector<std::shared_ptr<const Sample>> samples;
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        samples.push_back(std::move(sample));
    };
    std::uint16_t sequence = 0;
    std::size_t payloadBytes = 0;
    std::size_t packets = 0;
    const auto send = [&](std::uint32_t timestamp, bool marker, const Bytes& payload) {
        Bytes bytes = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        bytes[2] = static_cast<std::uint8_t>(sequence >> 8);
        bytes[3] = static_cast<std::uint8_t>(sequence);
        setMarker(bytes, marker);
        setTimestamp(bytes, timestamp);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        assembler.handleRTP(bytes);
        assembler.checkInvariants();
        ++sequence;
        ++packets;
        payloadBytes += payload.size();
    };

    // An IDR slice of 1 MiB in FU-A packets, left open.
    constexpr std::size_t kFragmentBytes = 1 << 20;
    Bytes chunk(1400, 0x11);
    chunk[0] = 0x7C;
    chunk[1] = 0x85;
    send(1, false, chunk);
    chunk[1] = 0x05;
    std::size_t fragment = chunk.size() - 1;
    while (fragment < kFragmentBytes) {
        send(1, false, chunk);
        fragment += chunk.size() - 2;
    }
    const Bytes tiny = {0x65, 0x88, 0x84, 0x00};
    constexpr std::uint32_t kRounds = 200;
    for (std::uint32_t round = 0; round < kRounds; ++round)
        send(2 + round, false, tiny);
    send(1 + kRounds, true, {0x7C, 0x45, 0x22});

    ASSERT_EQ(samples.size(), kRounds);
    const Bytes tinyUnit = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
    std::size_t tinyUnits = 0;
    std::size_t largestBuffer = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        if (samples[i]->data == tinyUnit) ++tinyUnits;
        largestBuffer = std::max(largestBuffer, samples[i]->data.capacity());
    }
    EXPECT_EQ(tinyUnits, kRounds - 1);
    EXPECT_LT(largestBuffer, kFragmentBytes);
    const Bytes& last = samples.back()->data;
    ASSERT_EQ(last.size(), tinyUnit.size() + 4 + fragment + 1);
    EXPECT_TRUE(std::equal(tinyUnit.begin(), tinyUnit.end(), last.begin()));
    const std::size_t nal = fragment + 1;
    const Bytes length = {static_cast<std::uint8_t>(nal >> 24),
                          static_cast<std::uint8_t>(nal >> 16), static_cast<std::uint8_t>(nal >> 8),
                          static_cast<std::uint8_t>(nal)};
    EXPECT_TRUE(std::equal(length.begin(), length.end(), last.begin() + 8));
    EXPECT_EQ(last[12], 0x65);
    EXPECT_EQ(std::count(last.begin() + 13, last.end() - 1, 0x11), std::ptrdiff_t(fragment - 1));
    EXPECT_EQ(last.back(), 0x22);
    // Every payload byte is written at most twice (into the fragment, then into its unit), plus
    // a length field and a NAL unit header or two per packet.
    EXPECT_LE(assembler.bytesCopied(), 2 * payloadBytes + 8 * packets);
}

} // namespace
} // namespace kestrin::streaming
