#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SwrContext;

namespace kestrin::intercom {

// Converts interleaved microphone buffers in whatever format the sound server insists on to
// mono signed 16-bit at the talk channel's rate (all channels mixed down). Keeps its filter
// state between buffers, so a stream cut into buffers converts like one piece. One thread.
class AudioResampler
{
public:
    enum class SampleFormat { int16, int32, float32 };

    // Throws std::invalid_argument for rates or channel counts libswresample refuses.
    AudioResampler(SampleFormat format, int channels, int inRate, int outRate);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // `bytes` holds whole frames; a trailing partial frame is ignored.
    std::vector<std::int16_t> convert(std::span<const std::uint8_t> bytes);
    int bytesPerFrame() const { return m_bytesPerFrame; }

private:
    SwrContext* m_context = nullptr;
    int m_bytesPerFrame = 0;
    int m_inRate = 0;
    int m_outRate = 0;
};

} // namespace kestrin::intercom
