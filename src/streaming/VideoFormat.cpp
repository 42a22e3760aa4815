/*
 * Builds the immutable description of a video track from its raw parameter sets and tells whether
 * it exceeds the codec's level limits. Creation checks the set sizes, writes the avcC or hvcC
 * record and asks libavcodec for the picture size: H.264 through its parser and a made-up slice,
 * H.265 by opening a decoder on the finished record. For H.264 a bit reader also walks the SPS,
 * because the macroblock and reference frame counts feed levelLimit. A failure in one of these
 * steps yields no format.
 */
#include "streaming/VideoFormat.h"

#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <optional>

namespace kestrin::streaming {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Parameter sets travel in the configuration record behind 16-bit lengths.
constexpr std::size_t kMaxParameterSetSize = 0xFFFF;

struct PictureSize {
    int width = 0;
    int height = 0;
};

struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct ContextDeleter {
    // avcodec_free_context wants the address of a pointer; the by-value parameter supplies one it
    // can null.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;

// Appends big-endian, so 0x0123 becomes 01 23. Bits above the sixteenth are lost, which is why
// usable caps the set sizes.
void appendUInt16(Bytes& out, std::size_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The first `limit` bytes of a NAL unit's payload with emulation prevention bytes
// (00 00 03) removed, enough to read fixed-position header fields.
Bytes unescapedPrefix(std::span<const std::uint8_t> nal, std::size_t limit)
{
    Bytes out;
    int zeros = 0;
    // The limit counts bytes written, not bytes read, so dropped bytes do not shorten the prefix.
    for (std::size_t i = 0; i < nal.size() && out.size() < limit; ++i) {
        std::uint8_t byte = nal[i];
        // The zero count restarts after a dropped byte, so 00 00 03 00 00 03 gives 00 00 00 00.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// ISO/IEC 14496-15 §5.3.3.1 AVCDecoderConfigurationRecord with lengthSizeMinusOne = 3.
Bytes avcConfigurationRecord(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps)
{
    // Reads up to sps[3], so the caller must have checked for at least four bytes. The next three
    // bytes repeat the SPS's profile, constraint flags and level; 0xFF ends in the length size and
    // 0xE1 in a count of one SPS.
    Bytes record{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    appendUInt16(record, sps.size());
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    appendUInt16(record, pps.size());
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

// ISO/IEC 14496-15 §8.3.3.1 HEVCDecoderConfigurationRecord with lengthSizeMinusOne = 3. The
// profile, tier and level bytes are copied from the SPS's profile_tier_level; libavcodec reads
// everything else from the parameter sets themselves.
Bytes hevcConfigurationRecord(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                              std::span<const std::uint8_t> pps)
{
    // 2 bytes NAL header, 1 byte ids and sub-layer count, then 12 bytes of general profile,
    // compatibility flags, constraint flags and level.
    Bytes head = unescapedPrefix(sps, 15);
    // A short SPS is filled with zeros so that the twelve-byte copy below stays in range.
    head.resize(15, 0);
    Bytes record{1};
    record.insert(record.end(), head.begin() + 3, head.begin() + 15);
    const std::array<std::uint8_t, 9> rest{
        0xF0, 0x00, // min_spatial_segmentation_idc
        0xFC,       // parallelismType
        0xFD,       // chroma_format_idc 4:2:0
        0xF8, 0xF8, // bit depths minus 8
        0x00, 0x00, // avgFrameRate unknown
        0x0F,       // one temporal layer, nested, 4-byte lengths
    };
    record.insert(record.end(), rest.begin(), rest.end());
    // Number of arrays that follow, one for each kind of parameter set.
    record.push_back(3);
    const std::span<const std::uint8_t> sets[] = {vps, sps, pps};
    const std::uint8_t types[] = {32, 33, 34};
    for (int i = 0; i < 3; ++i) {
        // The top bit marks the array as complete and the low bits hold the NAL unit type, so the
        // VPS gives 0xA0, the SPS 0xA1 and the PPS 0xA2.
        record.push_back(static_cast<std::uint8_t>(0x80 | types[i]));
        appendUInt16(record, 1);
        appendUInt16(record, sets[i].size());
        record.insert(record.end(), sets[i].begin(), sets[i].end());
    }
    return record;
}

// Collects bits into bytes, most significant bit first. Unwritten bits of the last byte stay zero,
// and finish moves the bytes out, so a writer serves for one bit string.
class BitWriter {
public:
    void bit(bool value)
    {
        if (m_used == 0) m_bytes.push_back(0);
        if (value) m_bytes.back() = static_cast<std::uint8_t>(m_bytes.back() | (0x80 >> m_used));
        m_used = (m_used + 1) % 8;
    }
    // Exp-Golomb ue(v), H.264 §9.1.
    void unsignedGolomb(unsigned value)
    {
        // Writes as many zeros as value + 1 has bits after its leading one, then value + 1 itself:
        // 7 becomes 000 1000, and 0 a single 1.
        unsigned coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        for (int i = 0; i < length; ++i) bit(false);
        for (int i = length; i >= 0; --i) bit(((coded >> i) & 1) != 0);
    }
    Bytes finish()
    {
        bit(true); // rbsp_stop_one_bit
        return std::move(m_bytes);
    }

private:
    Bytes m_bytes;
    // Bits taken in the last byte; 0 means the next bit starts a new byte.
    int m_used = 0;
};

// Reads RBSP bits (emulation prevention already removed); reading past the end fails.
class BitReader {
public:
    explicit BitReader(const Bytes& bytes) : m_bytes(bytes) {}

    // Reads most significant bit first. A count of 0 succeeds with 0, which unsignedGolomb relies
    // on for the one-bit code. A failed read has already consumed the bits before the end.
    std::optional<unsigned> bits(int count)
    {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_index >= m_bytes.size() * 8) return std::nullopt;
            const unsigned bit = (m_bytes[m_index / 8] >> (7 - m_index % 8)) & 1U;
            value = value << 1 | bit;
            ++m_index;
        }
        return value;
    }
    // Exp-Golomb ue(v), H.264 §9.1; longer than 31 bits is refused.
    std::optional<unsigned> unsignedGolomb()
    {
        int zeros = 0;
        while (true) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit == 1) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        // For 00111 there are two zeros and the rest is 3, giving 4 - 1 + 3 = 6. With 31 zeros the
        // largest result is 2^32 - 2, which still fits in 32 bits; the shift is done in 64.
        return static_cast<unsigned>((std::uint64_t{1} << zeros) - 1 + *rest);
    }
    // Signed codes have the same bit layout as unsigned ones and differ in the mapping alone, so
    // skipping needs no conversion.
    bool skipSignedGolomb() { return unsignedGolomb().has_value(); }

private:
    // A reference, not a copy: the bytes must outlive the reader.
    const Bytes& m_bytes;
    std::size_t m_index = 0;
};

struct H264Dimensions {
    std::int64_t frameMacroblocks = 0;
    int referenceFrames = 0;
};

// Macroblocks per frame and max_num_ref_frames of an H.264 SPS (§7.3.2.1.1); absent when the
// set cannot be read that far.
std::optional<H264Dimensions> h264Dimensions(std::span<const std::uint8_t> sps)
{
    if (sps.size() < 4) return std::nullopt;
    // Drops the NAL header byte. The limit exceeds what can be left, so the whole set is
    // unescaped.
    const Bytes rbsp = unescapedPrefix(sps.subspan(1), sps.size());
    BitReader reader(rbsp);
    const auto profile = reader.bits(8);
    // The fields have no fixed positions after this point, so each one must be read in order even
    // if its value is unused. These are the profile, the constraint flags with the level, and the
    // set's id.
    if (!profile || !reader.bits(16) || !reader.unsignedGolomb()) return std::nullopt;
    static constexpr unsigned kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138,
                                                 139, 134, 135};
    // Only these profiles carry the chroma, bit depth and scaling fields. Reading them for another
    // profile, or skipping them here, would shift everything that follows.
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), *profile) !=
        std::end(kHighProfiles)) {
        const auto chroma = reader.unsignedGolomb();
        if (!chroma) return std::nullopt;
        // Chroma format 3 is 4:4:4, which adds a flag for separately coded colour planes.
        if (*chroma == 3 && !reader.bits(1)) return std::nullopt;
        if (!reader.unsignedGolomb() || !reader.unsignedGolomb() || !reader.bits(1)) {
            return std::nullopt;
        }
        const auto matrices = reader.bits(1);
        if (!matrices) return std::nullopt;
        if (*matrices == 1) {
            // 4:4:4 has twelve scaling lists, other formats eight; the first six hold 16 entries
            // and the rest 64. A list that is not present takes up just its flag.
            for (int list = 0; list < (*chroma != 3 ? 8 : 12); ++list) {
                const auto present = reader.bits(1);
                if (!present) return std::nullopt;
                if (*present == 0) continue;
                // scaling_list(): delta_scale se(v) until next_scale becomes 0.
                int last = 8, next = 8;
                for (int j = 0; j < (list < 6 ? 16 : 64) && next != 0; ++j) {
                    const auto code = reader.unsignedGolomb();
                    if (!code) return std::nullopt;
                    // Undoes the signed mapping: codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
                    const long long delta = (*code & 1U) != 0 ? (static_cast<long long>(*code) + 1) / 2
                                                              : -static_cast<long long>(*code / 2);
                    // Wraps into 0 to 255 even for a negative sum: 8 with a delta of -10 gives
                    // 254. A result of 0 ends the list, since no further deltas are coded.
                    next = static_cast<int>(((last + delta) % 256 + 256) % 256);
                    if (next != 0) last = next;
                }
            }
        }
    }
    if (!reader.unsignedGolomb()) return std::nullopt; // log2_max_frame_num_minus4
    const auto orderType = reader.unsignedGolomb();
    if (!orderType) return std::nullopt;
    // Type 0 adds one field and type 1 a flag, two offsets and a list of offsets; for other values
    // nothing is read.
    if (*orderType == 0) {
        if (!reader.unsignedGolomb()) return std::nullopt;
    } else if (*orderType == 1) {
        if (!reader.bits(1) || !reader.skipSignedGolomb() || !reader.skipSignedGolomb()) {
            return std::nullopt;
        }
        const auto cycle = reader.unsignedGolomb();
        // The standard allows at most 255 entries, which also bounds the loop.
        if (!cycle || *cycle > 255) return std::nullopt;
        for (unsigned i = 0; i < *cycle; ++i) {
            if (!reader.skipSignedGolomb()) return std::nullopt;
        }
    }
    const auto references = reader.unsignedGolomb();
    // The single bit is the flag for gaps in frame numbers, passed over to reach the size.
    if (!references || !reader.bits(1)) return std::nullopt;
    const auto widthMinus1 = reader.unsignedGolomb();
    const auto heightMinus1 = reader.unsignedGolomb();
    const auto frameOnly = reader.bits(1);
    // The cap on reference frames lets the count fit an int and keeps the later multiplication in
    // levelLimit small.
    if (!widthMinus1 || !heightMinus1 || !frameOnly || *references > 1000) return std::nullopt;
    H264Dimensions result;
    // Without frameOnly the height counts field units, so it is doubled. 1080-line video 1920 wide
    // gives 120 * 68 * 1 = 8160 when progressive and 120 * 34 * 2 = 8160 when interlaced.
    result.frameMacroblocks = (std::int64_t{*widthMinus1} + 1) * (std::int64_t{*heightMinus1} + 1) *
                              (*frameOnly == 1 ? 1 : 2);
    result.referenceFrames = static_cast<int>(*references);
    return result;
}

// pic_parameter_set_id, the first ue(v) of a PPS (H.264 §7.3.2.2); absent when malformed.
std::optional<unsigned> h264PictureParameterSetId(std::span<const std::uint8_t> pps)
{
    // Eight bytes are ample, since an accepted id takes at most 17 bits. The caller must pass at
    // least the header byte.
    Bytes rbsp = unescapedPrefix(pps.subspan(1), 8);
    std::size_t bitIndex = 0;
    const std::size_t totalBits = rbsp.size() * 8;
    auto readBit = [&]() { return (rbsp[bitIndex / 8] >> (7 - bitIndex % 8)) & 1; };
    std::size_t zeros = 0;
    while (bitIndex < totalBits && readBit() == 0) {
        ++zeros;
        ++bitIndex;
    }
    // bitIndex now stands on the 1 bit, and the last bit to be read lies zeros further on, so this
    // check keeps readBit in range. Ids end at 255, which needs no more than eight leading zeros.
    if (bitIndex + zeros >= totalBits || zeros > 8) return std::nullopt;
    ++bitIndex;
    // Starts with the 1 bit just passed: 00110 builds binary 110, or 6, and yields id 5.
    unsigned value = 1;
    for (std::size_t i = 0; i < zeros; ++i) {
        value = (value << 1) | static_cast<unsigned>(readBit());
        ++bitIndex;
    }
    return value - 1;
}

// libavcodec's H.264 parser reads the SPS and PPS but reports the picture size only once a slice
// refers to them, so it is handed the sets followed by the smallest IDR slice header that names
// the PPS: the size then comes from libavcodec's own SPS reading, with its cropping rules, and
// sets it cannot read yield no size.
std::optional<PictureSize> h264PictureSize(std::span<const std::uint8_t> sps,
                                           std::span<const std::uint8_t> pps)
{
    std::optional<unsigned> ppsId = h264PictureParameterSetId(pps);
    if (!ppsId) return std::nullopt;
    BitWriter slice;
    slice.unsignedGolomb(0); // first_mb_in_slice
    slice.unsignedGolomb(7); // slice_type: I, all slices
    slice.unsignedGolomb(*ppsId);
    for (int i = 0; i < 16; ++i) slice.bit(false); // frame_num and what follows
    // For PPS id 0 the slice bytes are 88 80 00 40.
    Bytes sliceBytes = slice.finish();

    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    Bytes stream;
    auto appendUnit = [&](std::span<const std::uint8_t> unit) {
        stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
        stream.insert(stream.end(), unit.begin(), unit.end());
    };
    appendUnit(sps);
    appendUnit(pps);
    stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
    stream.push_back(0x65); // nal_ref_idc 3, IDR slice
    stream.insert(stream.end(), sliceBytes.begin(), sliceBytes.end());
    // Taken before the padding is added, so the parser is told the length of the real data alone.
    const int size = static_cast<int>(stream.size());
    stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    ParserPtr parser(av_parser_init(AV_CODEC_ID_H264));
    ContextPtr context(avcodec_alloc_context3(nullptr));
    if (!parser || !context) return std::nullopt;
    // The buffer holds one whole picture; without this flag the parser would look for the start of
    // the next one before reporting.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser.get(), context.get(), &out, &outSize, stream.data(), size,
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // The parser's return value is not consulted; a size that was never filled in shows that the
    // sets could not be read.
    if (parser->width <= 0 || parser->height <= 0) return std::nullopt;
    return PictureSize{parser->width, parser->height};
}

// libavcodec's HEVC decoder reads the configuration record when it opens and exports the size
// of the first SPS; with AV_EF_EXPLODE a set it cannot read makes the open fail.
std::optional<PictureSize> hevcPictureSize(const Bytes& record)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return std::nullopt;
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    // The context owns this allocation, so the early returns below free it through ContextPtr.
    context->extradata = static_cast<std::uint8_t*>(
        av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return std::nullopt;
    std::copy(record.begin(), record.end(), context->extradata);
    context->extradata_size = static_cast<int>(record.size());
    context->err_recognition = AV_EF_EXPLODE;
    // The context is opened just to read the size and never decodes, so worker threads would be
    // wasted.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    if (context->width <= 0 || context->height <= 0) return std::nullopt;
    return PictureSize{context->width, context->height};
}

// The minimum keeps the fixed-position reads of the record builders and id reader within the set,
// and rejects an empty one. The maximum is what a 16-bit length can state.
bool usable(std::span<const std::uint8_t> set, std::size_t minimum)
{
    return set.size() >= minimum && set.size() <= kMaxParameterSetSize;
}

} // namespace

std::shared_ptr<const VideoFormat> VideoFormat::create(model::VideoCodec codec,
                                                       std::span<const std::uint8_t> vps,
                                                       std::span<const std::uint8_t> sps,
                                                       std::span<const std::uint8_t> pps)
{
    VideoDecoder::silenceLibraryLog();
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<VideoFormat> format(new VideoFormat());
    format->m_codec = codec;
    std::optional<PictureSize> size;
    if (codec == model::VideoCodec::h264) {
        // m_vps stays empty for H.264 even when a VPS was passed, so the ignored set cannot make
        // two formats compare unequal.
        if (!usable(sps, 4) || !usable(pps, 2)) return nullptr;
        format->m_record = avcConfigurationRecord(sps, pps);
        size = h264PictureSize(sps, pps);
    } else {
        if (!usable(vps, 3) || !usable(sps, 3) || !usable(pps, 3)) return nullptr;
        format->m_record = hevcConfigurationRecord(vps, sps, pps);
        format->m_vps.assign(vps.begin(), vps.end());
        // Reads the record stored just above, so that must be complete first.
        size = hevcPictureSize(format->m_record);
    }
    if (!size) return nullptr;
    // A second reading of the SPS, needed because the parser's size is the cropped one and says
    // nothing of reference frames. For H.265 both fields keep their 0.
    if (codec == model::VideoCodec::h264) {
        const auto dimensions = h264Dimensions(sps);
        if (!dimensions) return nullptr;
        format->m_frameMacroblocks = dimensions->frameMacroblocks;
        format->m_referenceFrames = dimensions->referenceFrames;
    }
    format->m_sps.assign(sps.begin(), sps.end());
    format->m_pps.assign(pps.begin(), pps.end());
    format->m_width = size->width;
    format->m_height = size->height;
    return format;
}

// Depends on the check order: the picture size is compared first, so the product below is formed
// only for pictures within that limit.
VideoFormat::Limit VideoFormat::levelLimit() const
{
    if (m_codec == model::VideoCodec::h264) {
        if (m_frameMacroblocks > kMaxH264FrameMacroblocks) return Limit::pictureSize;
        // A picture at the size limit may have five reference frames, as 139264 * 5 is exactly
        // 696320; a sixth exceeds the buffer. Smaller pictures may have more.
        if (m_frameMacroblocks * m_referenceFrames > kMaxH264DecodedPictureBufferMacroblocks) {
            return Limit::referenceFrames;
        }
        return Limit::none;
    }
    // One factor is widened first so the product is computed in 64 bits. 8192 x 4352 gives exactly
    // 35651584 and still passes.
    if (std::int64_t{m_width} * m_height > kMaxH265LumaSamples) return Limit::pictureSize;
    return Limit::none;
}

// The record, size and counts are left out because create derives them from the codec and these
// sets.
bool VideoFormat::operator==(const VideoFormat& other) const
{
    return m_codec == other.m_codec && m_vps == other.m_vps && m_sps == other.m_sps &&
           m_pps == other.m_pps;
}

} // namespace kestrin::streaming
