#pragma once

#include "streaming/Sample.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrin::streaming {

class Picture;
class PictureScaler;
class VideoDecoder;

// The core side of a tile's video surface. The stream's thread decodes each sample and hands
// the decoded picture over as it is; the window, when it paints, converts the newest one,
// fitted to the surface's size, into a reused buffer and paints that. Only what is painted is
// converted: a picture replaced before its paint, and every picture of a tile that is hidden,
// covered, of no size or in a minimized window (none of which paint), costs its decoding
// alone, and decoding goes on so that the stream stays in step. Newest picture wins: there is
// no queue, and neither thread waits for the other (the lock between them is held to move a
// frame reference, no copy and no allocation).
//
// Streams are told apart by a generation number: samples of another generation than the
// latest `reset` are ignored, so a picture still in flight from a stopped stream cannot show
// after its tile moved on.
class VideoSink
{
public:
    // A decoded picture, converted and ready to paint.
    struct Frame {
        int width = 0;
        int height = 0;
        std::size_t stride = 0;               // bytes per row
        const std::uint8_t* pixels = nullptr; // B, G, R, A per pixel, alpha opaque
        int sourceWidth = 0;                  // the decoded picture's size
        int sourceHeight = 0;
        // When the sample's last packet had arrived (for latency measurements).
        std::chrono::steady_clock::time_point arrival;
    };

    struct Statistics {
        std::uint64_t decoded = 0;   // pictures decoded
        std::uint64_t published = 0; // pictures offered to the window
        std::uint64_t converted = 0; // pictures scaled and converted for painting
        std::uint64_t replaced = 0;  // offered pictures replaced before a paint took them
        std::uint64_t skipped = 0;   // samples passed over while waiting for a key frame
        std::uint64_t decodeErrors = 0;
        std::uint64_t catchUps = 0; // times decoding fell behind and skipped to a key frame
        double worstLagSeconds = 0; // the furthest decoding fell behind the stream's clock
    };

    // Decoding that lags this far behind the stream's own clock skips to the next key frame,
    // so a starved machine shows a late picture now and then instead of an ever older one.
    static constexpr std::chrono::milliseconds kMaximumLag{500};

    VideoSink();
    ~VideoSink();
    VideoSink(const VideoSink&) = delete;
    VideoSink& operator=(const VideoSink&) = delete;

    // Called on the decoding thread when a new picture is ready and no earlier call is still
    // waiting for `acquire`: at most one repaint is pending, however long the window does not
    // paint. Set before samples arrive; clear it
    // before its target goes away.
    void setOnPictureReady(std::function<void()> callback);

    // --- main thread ---

    // The size, in device pixels, of the area pictures are fitted into (aspect kept, sides
    // even). 0 × 0 decodes without offering pictures.
    void setTargetSize(int width, int height);
    // Forgets the shown picture and accepts only samples of `generation` from now on; the
    // decoder of the previous stream is released.
    void reset(std::uint64_t generation);
    // The newest picture, converted now if it is new since the last call, or nullptr when there
    // is none. The frame stays valid until the next `acquire` or `reset`.
    const Frame* acquire();
    Statistics statistics() const;

    // --- the stream's thread ---

    // Decodes a sample of `generation` (a new format gets a new decoder; an error or a skip
    // waits for the next key frame) and publishes its picture.
    void enqueue(std::uint64_t generation, const Sample& sample,
                 std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());

    // The fitted size of a width × height picture in a target area: aspect kept, width even,
    // never larger than the target. Zero when either is empty.
    static void fit(int pictureWidth, int pictureHeight, int targetWidth, int targetHeight,
                    int& width, int& height);

private:
    struct Buffer {
        Frame frame;
        std::unique_ptr<std::uint8_t, void (*)(void*)> storage{nullptr, nullptr};
        std::size_t capacity = 0;
        std::uint64_t generation = 0;
        bool valid = false;
        // Room for width × height; shrinks when far too large so a tile that once was big
        // does not keep its memory.
        bool reserve(int width, int height);
    };

    void offer(Picture& picture);
    bool lagsBehind(const Sample& sample, std::chrono::steady_clock::time_point arrival);
    void dropDecoderLocked();

    // Guards m_decoder and everything the decoding thread owns below it. Only the decoding
    // thread takes it, but for a try in `reset` to release an idle decoder early.
    std::mutex m_decodeLock;
    std::unique_ptr<VideoDecoder> m_decoder;
    std::uint64_t m_decoderGeneration = 0;
    bool m_waitForKey = true;
    std::chrono::steady_clock::time_point m_decodingArrival;
    std::uint64_t m_decodingGeneration = 0;
    // Lag tracking: the stream clock unwrapped from 32-bit RTP time stamps, and the smallest
    // difference seen between arrival and stream time since the last re-anchoring.
    bool m_clockAnchored = false;
    std::uint32_t m_lastTimestamp = 0;
    double m_streamSeconds = 0;
    double m_smallestOffset = 0;

    // Guards m_generation, m_ready and what describes it, m_repaintPending, m_targetWidth,
    // m_targetHeight and m_onPictureReady.
    mutable std::mutex m_swapLock;
    std::uint64_t m_generation = 0;
    std::unique_ptr<Picture> m_ready; // the newest decoded picture, not yet taken by a paint
    bool m_readyFresh = false;
    std::chrono::steady_clock::time_point m_readyArrival;
    bool m_repaintPending = false;
    int m_targetWidth = 0;
    int m_targetHeight = 0;
    std::shared_ptr<const std::function<void()>> m_onPictureReady;

    // The main thread's: the picture being converted, its converter and the painted buffer.
    std::unique_ptr<Picture> m_converting;
    std::unique_ptr<PictureScaler> m_scaler;
    Buffer m_front;

    std::atomic<std::uint64_t> m_latestGeneration{0};
    struct AtomicStatistics {
        std::atomic<std::uint64_t> decoded{0}, published{0}, converted{0}, replaced{0},
            skipped{0}, decodeErrors{0}, catchUps{0};
        std::atomic<double> worstLagSeconds{0};
    } m_statistics;
};

} // namespace kestrin::streaming
