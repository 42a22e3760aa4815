// The assembler on a realistic camera stream (1080p, about 6 Mbit/s, 1400-byte packets with
// FU fragmentation) against a plain memcpy of the same payload bytes into a reused unit buffer:
// MB/s of RTP payload (bytes_per_second), packets per second (items_per_second; ns per packet is
// its inverse), and heap allocations per packet and per access unit. Also the price of one tiny
// packet from a hostile peer that keeps a huge fragmented NAL unit open.
#include "EncodedStream.h"

#include "streaming/FrameAssembler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

std::atomic<std::size_t> g_allocations{0};

} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

using kestrin::model::VideoCodec;
using kestrin::streaming::FrameAssembler;
using kestrin::streaming::Sample;
using Packets = std::vector<std::vector<std::uint8_t>>;

constexpr int kFrames = 250;

const Packets& stream(VideoCodec codec)
{
    static const Packets h264 = kestrin::bench::cameraStream(VideoCodec::h264, kFrames);
    static const Packets h265 = kestrin::bench::cameraStream(VideoCodec::h265, kFrames);
    return codec == VideoCodec::h265 ? h265 : h264;
}

std::size_t payloadBytes(const Packets& packets)
{
    std::size_t total = 0;
    for (const auto& packet : packets) total += packet.size() - 12;
    return total;
}

void setCounters(benchmark::State& state, const Packets& packets, std::size_t allocations,
                 std::size_t units)
{
    const double passes = double(state.iterations());
    state.SetBytesProcessed(std::int64_t(passes * double(payloadBytes(packets))));
    state.SetItemsProcessed(std::int64_t(passes * double(packets.size())));
    state.counters["allocs_per_packet"] = double(allocations) / (passes * double(packets.size()));
    if (units > 0) state.counters["allocs_per_unit"] = double(allocations) / double(units);
    state.counters["stream_Mbit_s"] = double(payloadBytes(packets)) * 8 / (kFrames / 25.0) / 1e6;
}

void assemble(benchmark::State& state, VideoCodec codec)
{
    const Packets& packets = stream(codec);
    FrameAssembler assembler(codec, {});
    std::size_t units = 0;
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        ++units;
        benchmark::DoNotOptimize(sample->data.data());
    };
    // One pass first, so that buffers have grown to their steady size.
    for (const auto& packet : packets) assembler.handleRTP(packet);
    units = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        for (const auto& packet : packets) assembler.handleRTP(packet);
    }
    setCounters(state, packets, g_allocations.load() - before, units);
}

// The floor: each payload copied once into a unit buffer that is reused, as the assembler must
// at least do.
void copyOnly(benchmark::State& state, VideoCodec codec)
{
    const Packets& packets = stream(codec);
    std::vector<std::uint8_t> unit(4 << 20);
    std::size_t used = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        for (const auto& packet : packets) {
            const std::size_t size = packet.size() - 12;
            if (used + size > unit.size()) used = 0;
            std::memcpy(unit.data() + used, packet.data() + 12, size);
            used += size;
            if ((packet[1] & 0x80) != 0) used = 0;
        }
        benchmark::DoNotOptimize(unit.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, packets, g_allocations.load() - before, 0);
}

// A peer that opens a fragmented NAL unit of 15 MiB and never ends it, then sends 21-byte
// packets, each with a new timestamp (closing a unit) and a NAL unit of its own (which goes in
// front of the open fragment). What one such packet costs must not depend on the fragment held.
void openFragment(benchmark::State& state)
{
    FrameAssembler assembler(VideoCodec::h264, {});
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> packet;
    const auto send = [&](std::initializer_list<std::uint8_t> start, std::size_t size) {
        packet.assign({0x80, 0x60, std::uint8_t(sequence >> 8), std::uint8_t(sequence),
                       std::uint8_t(timestamp >> 24), std::uint8_t(timestamp >> 16),
                       std::uint8_t(timestamp >> 8), std::uint8_t(timestamp), 0, 0, 0, 1});
        packet.insert(packet.end(), start);
        packet.resize(12 + size, 0x11);
        assembler.handleRTP(packet);
        ++sequence;
    };
    constexpr std::size_t kFragmentPayload = 1400;
    send({0x7C, 0x85}, kFragmentPayload);
    for (std::size_t held = kFragmentPayload; held < (15u << 20); held += kFragmentPayload - 2) {
        send({0x7C, 0x05}, kFragmentPayload);
    }
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        timestamp += 3600;
        send({0x41, 0x9A}, 9);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_packet"] =
        double(g_allocations.load() - before) / double(state.iterations());
}

BENCHMARK_CAPTURE(assemble, h264, VideoCodec::h264)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(copyOnly, h264, VideoCodec::h264)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(assemble, h265, VideoCodec::h265)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(copyOnly, h265, VideoCodec::h265)->Unit(benchmark::kMicrosecond);
BENCHMARK(openFragment)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
