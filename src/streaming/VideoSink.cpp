/*
 * Turns the compressed samples of a live stream into one frame at the display's size, preferring
 * the newest picture over completeness. enqueue decodes under m_decodeLock; the decoder calls
 * offer before decode returns, and offer moves the picture into the single slot m_ready under
 * m_swapLock. acquire empties that slot, scales outside the lock into m_front and returns a
 * pointer to it. A generation number ties both sides together: after reset, samples, pictures and
 * frames of another generation are refused. m_converting and m_front have no lock, so reset and
 * acquire must not overlap.
 */
#include "streaming/VideoSink.h"

#include "streaming/Picture.h"
#include "streaming/PictureScaler.h"
#include "streaming/VideoDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrin::streaming {

namespace {

constexpr std::size_t kRowAlignment = 64;

// Rounds up to a multiple of alignment, which must not be zero: a row of 642 pixels at 4 bytes is
// 2568 bytes and becomes 2624, or 41 times 64.
std::size_t alignUp(std::size_t value, std::size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The epoch of steady_clock is arbitrary, so only differences between two results mean anything.
double seconds(std::chrono::steady_clock::time_point moment)
{
    return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

} // namespace

bool VideoSink::Buffer::reserve(int width, int height)
{
    const std::size_t stride = alignUp(static_cast<std::size_t>(width) * 4, kRowAlignment);
    const std::size_t needed = stride * static_cast<std::size_t>(height);
    // Memory is kept while it is large enough and at most four times what is needed, so small size
    // changes cost no allocation and a large shrink gives memory back.
    if (!storage || capacity < needed || capacity > needed * 4) {
        storage.reset();
        capacity = 0;
        // aligned_alloc wants a size that is a multiple of the alignment, and its memory must go
        // back through free, hence the deleter below.
        void* memory = std::aligned_alloc(kRowAlignment, alignUp(needed, kRowAlignment));
        if (memory == nullptr) return false;
        storage = {static_cast<std::uint8_t*>(memory), &std::free};
        capacity = needed;
    }
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.pixels = storage.get();
    return true;
}

VideoSink::VideoSink()
    : m_ready(std::make_unique<Picture>()), m_converting(std::make_unique<Picture>()),
      m_scaler(std::make_unique<PictureScaler>())
{
}

VideoSink::~VideoSink() = default;

void VideoSink::setOnPictureReady(std::function<void()> callback)
{
    // Held by shared_ptr so that offer can copy it under the lock and call it afterwards; a
    // callback replaced meanwhile stays alive until that call ends.
    auto shared =
        callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
    std::lock_guard lock(m_swapLock);
    m_onPictureReady = std::move(shared);
}

// A side of zero or less makes offer drop pictures before they are published. A new size applies
// from the next fresh picture; the frame already converted is not rescaled.
void VideoSink::setTargetSize(int width, int height)
{
    std::lock_guard lock(m_swapLock);
    m_targetWidth = std::max(width, 0);
    m_targetHeight = std::max(height, 0);
}

void VideoSink::reset(std::uint64_t generation)
{
    {
        std::lock_guard lock(m_swapLock);
        m_generation = generation;
        m_readyFresh = false;
        m_repaintPending = false;
        m_ready->clear();
    }
    m_latestGeneration.store(generation);
    m_converting->clear();
    m_front.valid = false;
    m_front.storage.reset();
    m_front.capacity = 0;
    m_front.frame = {};
    // An idle decoder and its buffers are released now; one that is busy goes when its thread
    // sees the new generation.
    std::unique_lock decodeLock(m_decodeLock, std::try_to_lock);
    // Only tries the lock, so that the caller never waits for a decode in progress.
    if (decodeLock.owns_lock()) dropDecoderLocked();
}

const VideoSink::Frame* VideoSink::acquire()
{
    bool fresh = false;
    std::uint64_t generation = 0;
    int targetWidth = 0;
    int targetHeight = 0;
    std::chrono::steady_clock::time_point arrival;
    {
        std::lock_guard lock(m_swapLock);
        // Cleared under the same lock that empties the slot, so a picture arriving after this
        // point triggers a new callback.
        m_repaintPending = false;
        generation = m_generation;
        targetWidth = m_targetWidth;
        targetHeight = m_targetHeight;
        if (m_readyFresh) {
            m_converting->take(*m_ready);
            m_readyFresh = false;
            arrival = m_readyArrival;
            fresh = true;
        }
    }
    if (fresh) {
        int width = 0;
        int height = 0;
        fit(m_converting->width(), m_converting->height(), targetWidth, targetHeight, width,
            height);
        if (width > 0 && m_front.reserve(width, height)) {
            if (m_scaler->scale(*m_converting, width, height, m_front.storage.get(),
                                m_front.frame.stride)) {
                ++m_statistics.converted;
                m_front.frame.sourceWidth = m_converting->width();
                m_front.frame.sourceHeight = m_converting->height();
                m_front.frame.arrival = arrival;
                m_front.generation = generation;
                m_front.valid = true;
            } else {
                ++m_statistics.decodeErrors;
            }
        }
        // The decoder's buffer goes back to its pool now, not when the next picture comes.
        m_converting->clear();
    }
    // A picture that could not be fitted leaves the earlier frame in place, but a frame of another
    // generation is never returned. The pointer refers to m_front, whose pixels the next acquire
    // or reset may overwrite or free.
    if (!m_front.valid || m_front.generation != generation) return nullptr;
    return &m_front.frame;
}

VideoSink::Statistics VideoSink::statistics() const
{
    // Each counter is read on its own, so the values may stem from slightly different moments. The
    // order must match the fields of Statistics.
    return {m_statistics.decoded.load(),      m_statistics.published.load(),
            m_statistics.converted.load(),    m_statistics.replaced.load(),
            m_statistics.skipped.load(),
            m_statistics.decodeErrors.load(), m_statistics.catchUps.load(),
            m_statistics.worstLagSeconds.load()};
}

// The caller holds m_decodeLock. A new decoder has no reference pictures, so decoding can resume
// only at a key frame.
void VideoSink::dropDecoderLocked()
{
    m_decoder.reset();
    m_waitForKey = true;
    m_clockAnchored = false;
}

// Largest even size with the picture's proportions inside the target: 1920x1080 into 800x600 gives
// 800x450, and 1280x960 into 1000x501 gives 666x500. Both sides are 0 when nothing fits.
void VideoSink::fit(int pictureWidth, int pictureHeight, int targetWidth, int targetHeight,
                    int& width, int& height)
{
    width = 0;
    height = 0;
    if (pictureWidth <= 0 || pictureHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return;
    const double pw = pictureWidth;
    const double ph = pictureHeight;
    // libswscale's fast paths need even sides: an odd width costs about four times as much,
    // an odd height about twice. The lost row or column widens a black bar by one pixel.
    if (targetWidth * ph <= targetHeight * pw) {
        width = targetWidth & ~1;
        height = std::min(targetHeight, static_cast<int>(std::lround(ph * width / pw))) & ~1;
    } else {
        height = targetHeight & ~1;
        width = std::min(targetWidth, static_cast<int>(std::lround(pw * height / ph))) & ~1;
    }
    if (width <= 0 || height <= 0) {
        width = 0;
        height = 0;
    }
}

// Lag is how far arrival minus stream time exceeds its smallest value so far. Anchored at 100 s, a
// sample 2 s further in the stream that arrives at 103.5 s has an offset of 101.5 against a
// reference of 100.002, so it lags 1.498 s.
bool VideoSink::lagsBehind(const Sample& sample, std::chrono::steady_clock::time_point arrival)
{
    const auto timestamp = static_cast<std::uint32_t>(sample.presentationTime);
    const double now = seconds(arrival);
    if (!m_clockAnchored) {
        m_clockAnchored = true;
        m_lastTimestamp = timestamp;
        m_streamSeconds = 0;
        m_smallestOffset = now;
        return false;
    }
    // Wrap-safe: RTP time stamps are 32 bits and wrap every 13 hours.
    const auto delta = static_cast<std::int32_t>(timestamp - m_lastTimestamp);
    m_lastTimestamp = timestamp;
    // From 4294967000 to 200 the signed difference is 496 ticks forward. Small negative steps are
    // accepted, since presentation times can go back in decode order.
    const double step = static_cast<double>(delta) / Sample::kTimescale;
    if (step < -1 || step > 5) {
        // A camera that restarts its clock or jumps: measure afresh from here.
        m_streamSeconds = 0;
        m_smallestOffset = now;
        return false;
    }
    m_streamSeconds += step;
    // The camera's clock may run slower than ours; letting the reference creep by 0.1 % of
    // stream time keeps that drift from counting as lag, while a starved decoder falls behind
    // far faster.
    m_smallestOffset =
        std::min(m_smallestOffset + std::max(step, 0.0) * 0.001, now - m_streamSeconds);
    const double lag = now - m_streamSeconds - m_smallestOffset;
    // Written only here, under the decoding lock; read from any thread.
    if (lag > m_statistics.worstLagSeconds.load()) m_statistics.worstLagSeconds.store(lag);
    return lag > std::chrono::duration<double>(kMaximumLag).count();
}

void VideoSink::enqueue(std::uint64_t generation, const Sample& sample,
                        std::chrono::steady_clock::time_point arrival)
{
    // Checked before locking, so outdated samples do not wait for the decoder.
    if (generation != m_latestGeneration.load() || !sample.format) return;
    std::lock_guard lock(m_decodeLock);
    if (generation != m_decoderGeneration) {
        dropDecoderLocked();
        m_decoderGeneration = generation;
    }
    if (m_waitForKey) {
        if (!sample.isKey) {
            ++m_statistics.skipped;
            return;
        }
        // Skipped samples never reached lagsBehind, so the clock is anchored anew at this key
        // frame.
        m_clockAnchored = false;
    }
    // lagsBehind comes first because it must also advance the clock for key frames. A late key
    // frame is still decoded, as it needs no earlier picture.
    if (lagsBehind(sample, arrival) && !sample.isKey) {
        ++m_statistics.catchUps;
        ++m_statistics.skipped;
        m_waitForKey = true;
        return;
    }
    // Comparing the pointers first spares the byte comparison of parameter sets while the samples
    // share one format object.
    if (!m_decoder ||
        !(m_decoder->format() == sample.format || *m_decoder->format() == *sample.format)) {
        if (!sample.isKey) {
            ++m_statistics.skipped;
            m_waitForKey = true;
            return;
        }
        m_decoder = VideoDecoder::create(sample.format);
        if (!m_decoder) {
            ++m_statistics.decodeErrors;
            m_waitForKey = true;
            return;
        }
        m_decoder->onPicture = [this](Picture& picture) { offer(picture); };
    }
    // Set before decode, because offer reads both while decode runs.
    m_decodingArrival = arrival;
    m_decodingGeneration = generation;
    m_waitForKey = false;
    if (m_decoder->decode(sample) < 0) {
        // Whatever the decoder holds may be damaged: start again at the next key frame rather
        // than show smeared pictures.
        ++m_statistics.decodeErrors;
        dropDecoderLocked();
    }
    if (generation != m_latestGeneration.load()) dropDecoderLocked();
}

void VideoSink::offer(Picture& picture)
{
    ++m_statistics.decoded;
    std::shared_ptr<const std::function<void()>> notify;
    {
        std::lock_guard lock(m_swapLock);
        // Compared under m_swapLock, so a reset cannot slip in between this check and the store
        // below.
        if (m_decodingGeneration != m_generation || m_targetWidth == 0 || m_targetHeight == 0)
            return;
        if (m_readyFresh) ++m_statistics.replaced;
        m_ready->take(picture);
        m_readyArrival = m_decodingArrival;
        m_readyFresh = true;
        // One callback covers all pictures until the next acquire or reset: three pictures in a
        // row give one call and two replacements.
        if (!m_repaintPending) {
            m_repaintPending = true;
            notify = m_onPictureReady;
        }
    }
    ++m_statistics.published;
    // Called without m_swapLock, so the callback may use setTargetSize. m_decodeLock is still
    // held, so it must not call enqueue, and a slow callback delays decoding.
    if (notify && *notify) (*notify)();
}

} // namespace kestrin::streaming
