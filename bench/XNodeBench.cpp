// The largest reply read through the XML tree: a 12-channel recorder's ONVIF GetProfiles
// (36 profiles, 164 KB).
#include "deviceapi/XNode.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The path is built from this source file's location at compile time, so the working directory
// does not matter as long as that path is absolute. A file that cannot be opened yields an empty
// string, which parseLargeReply checks for.
std::string largeReply()
{
    const auto path = std::filesystem::path(__FILE__).parent_path() /
                      "../fuzz/corpus/XNode/hammeraj_dahua_nvr12ch_GetProfiles.xml";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void parseLargeReply(benchmark::State& state)
{
    const std::string reply = largeReply();
    if (reply.empty()) {
        state.SkipWithError("reply file missing");
        return;
    }
    for (auto _ : state) {
        // The tree is destroyed at the end of each pass, so its teardown is timed along with the
        // parsing.
        auto root = kestrin::deviceapi::XNode::parse(reply);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(parseLargeReply);

void findAllProfiles(benchmark::State& state)
{
    // Parsed once outside the loop, so only the search is timed. The result is tested first
    // because the loop dereferences it.
    const auto root = kestrin::deviceapi::XNode::parse(largeReply());
    if (!root) {
        state.SkipWithError("reply did not parse");
        return;
    }
    for (auto _ : state) {
        auto profiles = root->all("Profiles");
        benchmark::DoNotOptimize(profiles);
    }
}
BENCHMARK(findAllProfiles);

} // namespace

BENCHMARK_MAIN();
