// Parsing costs of the RTSP set-up path: response reading, SDP, and the challenge scan that
// stands in for std::regex (the ratio between the two is what justifies the scan's speed;
// its real reason is bounded stack use).
#include "base/Text.h"
#include "streaming/AuthChallenge.h"
#include "streaming/RTSPResponse.h"
#include "streaming/SDPMedia.h"

#include <benchmark/benchmark.h>

#include <regex>
#include <span>
#include <string>

namespace {

using namespace kestrin::streaming;

// A Dahua camera's DESCRIBE answer (H.264 + AAC + ONVIF metadata), as captured.
const std::string kDescribe =
    "RTSP/1.0 200 OK\r\nCSeq: 3\r\nx-Accept-Dynamic-Rate: 1\r\n"
    "Content-Base: "
    "rtsp://192.168.5.111:554/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif/\r\n"
    "Cache-Control: must-revalidate\r\nContent-Length: 705\r\nContent-Type: application/sdp\r\n\r\n"
    "v=0\r\no=- 2252542845 2252542845 IN IP4 0.0.0.0\r\ns=Media Server\r\nc=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\na=control:*\r\na=packetization-supported:DH\r\na=rtppayload-supported:DH\r\n"
    "a=range:npt=now-\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=framerate:15.000000\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=64001E;"
    "sprop-parameter-sets=Z2QAHqwsaoLA9puCgIKgAAADACAAAAMD0IAA,aO4xshsA\r\na=recvonly\r\n"
    "m=audio 0 RTP/AVP 97\r\na=control:trackID=1\r\na=rtpmap:97 MPEG4-GENERIC/48000\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
    "indexdeltalength=3;config=1188\r\na=recvonly\r\nm=application 0 RTP/AVP 107\r\n"
    "a=control:trackID=4\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=recvonly\r\n";

// Both challenge benchmarks read this one string, so their times compare directly. Each value is
// quoted, so the regular expression takes its quoted alternative for all six parameters.
const std::string kChallenge =
    "Digest realm=\"IP Camera(AB705)\", nonce=\"fcc86deace979a488b2bfb89f4d0812c\", "
    "qop=\"auth\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=\"MD5\", stale=\"FALSE\"";

void ReadDescribeResponse(benchmark::State& state)
{
    // The span only borrows kDescribe's bytes, which live as long as the program, so no copy of
    // the response is timed here.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(kDescribe.data()),
                          kDescribe.size());
    for (auto _ : state) {
        // A new stream for each pass starts again at the first byte of the response.
        MemoryByteStream stream(bytes);
        benchmark::DoNotOptimize(readResponse(stream));
    }
}
BENCHMARK(ReadDescribeResponse);

void ParseSDP(benchmark::State& state)
{
    // find gives the offset of the blank line that ends the headers, and 4 skips its two CRLF
    // pairs, so the body starts at "v=0". It is cut out before the loop to keep the search and the
    // copy out of the timing.
    const auto body = kDescribe.substr(kDescribe.find("\r\n\r\n") + 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(parseSDP(body));
}
BENCHMARK(ParseSDP);

void ChallengeScan(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(AuthChallenge::parseParameters(kChallenge));
}
BENCHMARK(ChallengeScan);

void ChallengeStdRegex(benchmark::State& state)
{
    // Static, so the pattern is compiled once before the loop, which then times matching and
    // building the map only. Group 1 is the name, group 2 a quoted value, group 3 a bare one.
    static const std::regex pattern(R"re((\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)))re");
    for (auto _ : state) {
        std::map<std::string, std::string> result;
        for (std::sregex_iterator it(kChallenge.begin(), kChallenge.end(), pattern), end; it != end;
             ++it) {
            // For the realm parameter, group 1 is realm and group 2 is IP Camera(AB705) without
            // its quotes. Testing matched rather than emptiness keeps a quoted empty value apart
            // from a bare one. A repeated name overwrites the earlier value.
            result[kestrin::text::toLowerASCII((*it)[1].str())] =
                (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ChallengeStdRegex);

} // namespace

BENCHMARK_MAIN();
