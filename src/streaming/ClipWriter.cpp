/*
 * Muxes compressed video into an MP4 file through libavformat, with the actual writing done by
 * callbacks on a POSIX descriptor. create() finds a free name and constructs the writer, which
 * opens the file and writes the header; write() then adds samples and finish() adds the trailer
 * and syncs. The callbacks leave their errno in the Muxer, where fail() picks it up to word the
 * error. File time starts at 0 and advances by the steps between RTP timestamps.
 */
#include "streaming/ClipWriter.h"

#include "base/DateFormat.h"
#include "base/Files.h"
#include "base/RTSPError.h"
#include "base/Text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrin::streaming {

namespace {

constexpr int kBufferBytes = 64 * 1024;
// A step in the RTP clock beyond this (or backwards) is a camera's clock jump, not a gap in
// the pictures: the file goes on at the previous frame rate rather than freezing or reversing.
constexpr std::int64_t kLongestStep = 10 * Sample::kTimescale;

std::string quoted(const std::filesystem::path& path)
{
    return "\u201C" + text::escapeControls(path.string()) + "\u201D";
}

// A code of 0 is reported as EIO, so the sentence never gives "Success" as the reason.
RTSPError cannotCreate(const std::filesystem::path& path, int code)
{
    return RTSPError("Couldn't save the clip in " + quoted(path.parent_path()) + " (" +
                         std::strerror(code != 0 ? code : EIO) + ")",
                     false);
}

} // namespace

// Owns everything libavformat needs. It lives on the heap because its address is handed to the I/O
// callbacks, and its empty defaults let a half-built one be destroyed.
struct ClipWriter::Muxer {
    int fd = -1;
    int ioError = 0; // errno of the first failed write or seek
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    AVPacket* packet = nullptr;

    ~Muxer()
    {
        // The format context goes before the I/O context it points to. The buffer is freed through
        // io->buffer because libavformat may have replaced the one first allocated. Nothing is
        // flushed here, so bytes still buffered are dropped.
        av_packet_free(&packet);
        if (context != nullptr) avformat_free_context(context);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) (void)::close(fd);
    }

    // FFmpeg 5 declares the bytes mutable; they are only read.
    static int writeBytes(void* opaque, std::uint8_t* data, int size)
    {
        auto* self = static_cast<Muxer*>(opaque);
        int done = 0;
        // write() may take only part: if 40000 of 65536 bytes went out, the next round offers the
        // remaining 25536.
        while (done < size) {
            const ssize_t n = ::write(self->fd, data + done, static_cast<std::size_t>(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A result of 0 sets no errno, so it is reported as a full disk.
                self->ioError = n < 0 ? errno : ENOSPC;
                return AVERROR(self->ioError);
            }
            done += static_cast<int>(n);
        }
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto* self = static_cast<Muxer*>(opaque);
        // libavformat asks for the file size this way; the position must not move.
        if ((whence & AVSEEK_SIZE) != 0) {
            struct stat status {
            };
            if (::fstat(self->fd, &status) != 0) return AVERROR(errno);
            return status.st_size;
        }
        // AVSEEK_FORCE is a libavformat hint that lseek does not know, so it is masked out.
        const off_t at = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        if (at < 0) {
            self->ioError = errno;
            return AVERROR(errno);
        }
        return at;
    }
};

ClipWriter::ClipWriter(const std::filesystem::path& path, std::shared_ptr<const VideoFormat> format)
    : m_path(path), m_format(std::move(format)), m_muxer(std::make_unique<Muxer>())
{
    if (!m_format) throw unexpectedError();
    m_muxer->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Thrown outside the try block: with O_EXCL the path may be somebody else's file, which the
    // handler below would delete.
    if (m_muxer->fd < 0) throw cannotCreate(path, errno);
    try {
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
        if (buffer == nullptr) fail(AVERROR(ENOMEM));
        m_muxer->io = avio_alloc_context(buffer, kBufferBytes, 1, m_muxer.get(), nullptr,
                                         &Muxer::writeBytes, &Muxer::seek);
        if (m_muxer->io == nullptr) {
            // Until the I/O context exists, the Muxer does not know the buffer and would not free
            // it.
            av_free(buffer);
            fail(AVERROR(ENOMEM));
        }
        int status = avformat_alloc_output_context2(&m_muxer->context, nullptr, "mp4", nullptr);
        if (status < 0 || m_muxer->context == nullptr) fail(status < 0 ? status : AVERROR(ENOMEM));
        // With the custom I/O flag, libavformat leaves opening and closing to the Muxer.
        m_muxer->context->pb = m_muxer->io;
        m_muxer->context->flags |= AVFMT_FLAG_CUSTOM_IO;

        AVStream* stream = avformat_new_stream(m_muxer->context, nullptr);
        if (stream == nullptr) fail(AVERROR(ENOMEM));
        stream->time_base = AVRational{1, Sample::kTimescale};
        AVCodecParameters* parameters = stream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id =
            m_format->codec() == model::VideoCodec::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        // Players expect the 'hvc1' brand of H.265, whose parameter sets sit in the header.
        if (m_format->codec() == model::VideoCodec::h265) {
            parameters->codec_tag = MKTAG('h', 'v', 'c', '1');
        }
        parameters->width = m_format->width();
        parameters->height = m_format->height();
        const auto& record = m_format->configurationRecord();
        // Must come from libavutil's allocator, as the stream's parameters free it. The zeroed
        // padding is for readers that run past the end and is not counted in extradata_size.
        parameters->extradata =
            static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (parameters->extradata == nullptr) fail(AVERROR(ENOMEM));
        std::memcpy(parameters->extradata, record.data(), record.size());
        parameters->extradata_size = static_cast<int>(record.size());

        AVDictionary* options = nullptr;
        // A fragment closes at each key frame; the empty moov up front means every fragment on
        // disk is playable without the index a crash would never write.
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        status = avformat_write_header(m_muxer->context, &options);
        av_dict_free(&options);
        if (status < 0) fail(status);
        // Pushes the header out now, so that a full disk shows up in the constructor. avio_flush
        // returns nothing; the failure is visible only in ioError.
        avio_flush(m_muxer->io);
        if (m_muxer->ioError != 0) fail(AVERROR(m_muxer->ioError));
        m_muxer->packet = av_packet_alloc();
        if (m_muxer->packet == nullptr) fail(AVERROR(ENOMEM));
    } catch (...) {
        // Closes the descriptor, then removes the file, so a failed start leaves no stub behind.
        m_muxer.reset();
        (void)::unlink(path.c_str());
        throw;
    }
}

// Defined here because unique_ptr needs the complete Muxer to delete it.
ClipWriter::~ClipWriter() = default;

void ClipWriter::fail(int status) const
{
    // A recorded errno takes precedence over status, which is often just its echo from
    // libavformat.
    const int code = m_muxer && m_muxer->ioError != 0 ? m_muxer->ioError : 0;
    if (code == ENOSPC || code == EDQUOT) {
        throw RTSPError("The disk is full \u2013 the clip " + quoted(m_path.filename()) +
                            " ends where the recording stopped.",
                        false);
    }
    if (code != 0) {
        throw RTSPError("Couldn't write the clip " + quoted(m_path.filename()) + " (" +
                            std::strerror(code) + ") \u2013 it ends where the recording stopped.",
                        false);
    }
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, reason, sizeof reason);
    throw RTSPError("Couldn't write the clip " + quoted(m_path.filename()) + " (" + reason + ")",
                    false);
}

ClipWriter::Result ClipWriter::write(const Sample& sample)
{
    if (m_finished) return Result::skipped;
    // The pointer test spares comparing contents while the format object stays the same. A sample
    // without a format is taken to be in the file's.
    if (sample.format && sample.format != m_format && !(*sample.format == *m_format)) {
        return Result::otherFormat;
    }
    const auto timestamp = static_cast<std::uint32_t>(sample.presentationTime);
    if (!m_started) {
        if (!sample.isKey) return Result::skipped;
        m_started = true;
    } else {
        // RTP time wraps at 32 bits; the signed difference of the two is the step.
        std::int64_t step = static_cast<std::int32_t>(timestamp - m_lastTimestamp);
        // From 4294966296 to 2000 the wrapped step is 3000. A repeated timestamp gives 0 and also
        // reuses the last step, so file time strictly rises.
        if (step <= 0 || step > kLongestStep) step = m_lastStep;
        m_lastStep = step;
        m_time += step;
    }
    // Taken over even after a clock jump, so the next step is measured on the new clock.
    m_lastTimestamp = timestamp;

    AVPacket* packet = m_muxer->packet;
    // Also clears the flags, so the previous sample's key mark does not carry over.
    av_packet_unref(packet);
    packet->data = const_cast<std::uint8_t*>(sample.data.data());
    packet->size = static_cast<int>(sample.data.size());
    packet->stream_index = 0;
    packet->pts = m_time;
    packet->dts = m_time;
    // The next sample's time is not known yet, so the last step stands in for the duration.
    packet->duration = m_lastStep;
    if (sample.isKey) packet->flags |= AV_PKT_FLAG_KEY;
    // avformat_write_header may have replaced the time base requested for the stream.
    av_packet_rescale_ts(packet, AVRational{1, Sample::kTimescale},
                         m_muxer->context->streams[0]->time_base);
    const int status = av_write_frame(m_muxer->context, packet);
    // The packet only borrowed the sample's bytes; cleared before the status check, so that no
    // stale pointer remains when fail() throws.
    packet->data = nullptr;
    packet->size = 0;
    if (status < 0) fail(status);
    // A key frame closed the previous fragment: it goes to the kernel now, not when the
    // buffer happens to fill.
    if (sample.isKey) avio_flush(m_muxer->io);
    if (m_muxer->ioError != 0) fail(AVERROR(m_muxer->ioError));
    return Result::written;
}

void ClipWriter::finish()
{
    if (m_finished) return;
    // Set before writing, so the trailer is not attempted twice even if this attempt throws.
    m_finished = true;
    const int status = av_write_trailer(m_muxer->context);
    avio_flush(m_muxer->io);
    if (m_muxer->ioError != 0) fail(AVERROR(m_muxer->ioError));
    if (status < 0) fail(status);
    // Waits until the kernel has put the data on the disk. The descriptor stays open until the
    // Muxer is destroyed.
    if (::fsync(m_muxer->fd) != 0) fail(AVERROR(errno));
}

std::chrono::milliseconds ClipWriter::duration() const
{
    // Multiplied first to keep fractions of a second: at a timescale of 90000, 3000 ticks give 33
    // ms, not 0.
    return std::chrono::milliseconds(m_time * 1000 / Sample::kTimescale);
}

std::string ClipWriter::fileName(const std::string& title,
                                 std::chrono::system_clock::time_point moment, int copy)
{
    std::string tail = " " + formatLocalTime(moment, "%Y-%m-%d %H.%M.%S");
    if (copy > 1) tail += " " + std::to_string(copy);
    tail += ".mp4";
    const std::string name = files::safeName(title.empty() ? "Clip" : title);
    // Only the title is cut. A tail without a copy number takes 24 bytes, which leaves 231 for the
    // title; " 2" leaves 229.
    return text::truncatedUTF8(name, kMaximumNameBytes - tail.size()) + tail;
}

std::unique_ptr<ClipWriter> ClipWriter::create(const std::filesystem::path& folder,
                                               const std::string& title,
                                               std::chrono::system_clock::time_point moment,
                                               std::shared_ptr<const VideoFormat> format)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw RTSPError(
            "Couldn't create the folder " + quoted(folder) + " (" + error.message() + ")", false);
    }
    constexpr int kMostCopies = 1000;
    for (int copy = 1; copy <= kMostCopies; ++copy) {
        const auto path = folder / fileName(title, moment, copy);
        // A second clip with the same title in the same second finds its name taken and gets " 2".
        // The constructor's O_EXCL still refuses a name taken after this check.
        if (::access(path.c_str(), F_OK) == 0) continue;
        return std::make_unique<ClipWriter>(path, format);
    }
    // The sentence names only the folder; the file name just gives cannotCreate() a path whose
    // parent it can take.
    throw cannotCreate(folder / fileName(title, moment), EEXIST);
}

} // namespace kestrin::streaming
