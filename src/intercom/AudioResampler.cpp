/*
 * Wraps one libswresample context that is set up in the constructor, fed by each convert() call
 * and freed in the destructor. Samples the filter still holds after one call come out with a later
 * one, so buffers must arrive in stream order.
 */
#include "intercom/AudioResampler.h"

#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kestrin::intercom {

namespace {

// The packed formats are used, not the planar ones, because convert() passes a single pointer to
// interleaved samples.
AVSampleFormat avFormat(AudioResampler::SampleFormat format)
{
    switch (format) {
    case AudioResampler::SampleFormat::int16:
        return AV_SAMPLE_FMT_S16;
    case AudioResampler::SampleFormat::int32:
        return AV_SAMPLE_FMT_S32;
    case AudioResampler::SampleFormat::float32:
        return AV_SAMPLE_FMT_FLT;
    }
    return AV_SAMPLE_FMT_S16;
}

} // namespace

AudioResampler::AudioResampler(SampleFormat format, int channels, int inRate, int outRate)
    : m_inRate(inRate), m_outRate(outRate)
{
    if (channels < 1 || channels > 64 || inRate <= 0 || outRate <= 0) {
        throw std::invalid_argument("unusable audio format");
    }
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, channels);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const int failed = swr_alloc_set_opts2(&m_context, &mono, AV_SAMPLE_FMT_S16, outRate,
                                           &inLayout, avFormat(format), inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (failed < 0 || !m_context || swr_init(m_context) < 0) {
        // The destructor does not run when a constructor throws, so the context must be freed
        // here; swr_free also accepts a null context.
        swr_free(&m_context);
        throw std::invalid_argument("unusable audio format");
    }
    // Two channels of float32 make 8 bytes a frame. The value is at least 2, so convert() can
    // divide by it.
    m_bytesPerFrame = channels * av_get_bytes_per_sample(avFormat(format));
}

AudioResampler::~AudioResampler()
{
    swr_free(&m_context);
}

std::vector<std::int16_t> AudioResampler::convert(std::span<const std::uint8_t> bytes)
{
    const int frames = static_cast<int>(bytes.size() / static_cast<std::size_t>(m_bytesPerFrame));
    if (frames == 0) return {};
    const std::int64_t room =
        av_rescale_rnd(swr_get_delay(m_context, m_inRate) + frames, m_outRate, m_inRate,
                       AV_ROUND_UP) + 32;
    std::vector<std::int16_t> out(static_cast<std::size_t>(room));
    auto* target = reinterpret_cast<std::uint8_t*>(out.data());
    const std::uint8_t* source = bytes.data();
    const int made = swr_convert(m_context, &target, static_cast<int>(room), &source, frames);
    // Trims the buffer to what was really produced; a negative error code gives an empty result.
    out.resize(made > 0 ? static_cast<std::size_t>(made) : 0);
    return out;
}

} // namespace kestrin::intercom
