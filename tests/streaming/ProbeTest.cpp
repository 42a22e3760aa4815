// The stream probe's lines and exit status against scripted cameras (what a real server will
// not do on demand: change resolution, never send a key frame) and a closed port.
#include "streaming/Probe.h"

#include "support/Process.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"
#include "support/ScriptedCamera.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CameraLog;
using test::CameraScript;
using test::ScriptedPeer;

struct ProbeRun {
    int status = -1;
    std::vector<std::string> lines;
    std::chrono::duration<double> elapsed{};
};

ProbeRun runProbe(const std::vector<std::string>& arguments)
{
    ProbeRun run;
    std::mutex lock;
    const auto started = Clock::now();
    run.status = Probe::run(arguments, [&](const std::string& line) {
        std::lock_guard guard(lock);
        run.lines.push_back(line);
    });
    run.elapsed = Clock::now() - started;
    return run;
}

void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns)
{
    ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << lines[i] << "\n  does not match " << patterns[i];
    }
}

std::string escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

const std::string kSeconds = R"(\d+\.\d\ds)";

test::EncodedStream encode(int width, int height, int frames, int keyInterval,
                           const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    test::StreamRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.frames = frames;
    recipe.keyInterval = keyInterval;
    recipe.mtu = 1200;
    recipe.pattern = "smpte";
    return test::encodeStream(recipe, folder);
}

void setSequence(std::vector<std::uint8_t>& packet, std::uint16_t sequence)
{
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
}

// Width and height from a PNG file's IHDR chunk.
std::pair<int, int> pngSize(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (bytes.size() < 24 || bytes[1] != 'P' || bytes[12] != 'I') return {0, 0};
    const auto word = [&](std::size_t at) {
        return bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    };
    return {word(16), word(20)};
}

TEST(ProbeTest, ResolutionChangeGivesASecondFormatLineAndTheSnapshotTheLastPicture)
{
    test::TemporaryFolder folder;
    auto first = encode(320, 240, 10, 10, folder.path() / "a");
    auto second = encode(640, 480, 10, 10, folder.path() / "b");
    ASSERT_FALSE(first.packets.empty());
    ASSERT_FALSE(second.packets.empty());
    // One unbroken sequence, as one encoder restarting with a new size would send it.
    std::uint16_t sequence = 1000;
    CameraScript script;
    for (auto* stream : {&first, &second}) {
        for (auto& packet : stream->packets) {
            setSequence(packet, sequence++);
            script.media.push_back(test::interleaved(0, packet));
        }
    }
    script.keepOpen = 4s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));

    const auto snapshot = folder.path() / "shot.png";
    const auto run = runProbe({peer.url(), "2", snapshot.string()});
    EXPECT_EQ(run.status, 0);
    expectLines(run.lines, {
                               escaped("connecting to " + peer.url()),
                               R"(playing, codec H\.264 \(\+)" + kSeconds + R"(\))",
                               R"(format 320x240, first frame at \+)" + kSeconds,
                               R"(format 640x480, first frame at \+)" + kSeconds,
                               escaped("received 20 frames, decoded 20, decode errors 0, 10.0 fps"),
                               escaped("snapshot saved to " + snapshot.string()),
                           });
    EXPECT_EQ(pngSize(snapshot), std::make_pair(640, 480));
}

TEST(ProbeTest, StreamWithoutKeyFrameDecodesNothing)
{
    test::TemporaryFolder folder;
    const auto stream = encode(320, 240, 20, 250, folder.path());
    ASSERT_FALSE(stream.packets.empty());
    // Everything but the first picture, the only key frame.
    const auto firstTimestamp = std::vector<std::uint8_t>(stream.packets[0].begin() + 4,
                                                          stream.packets[0].begin() + 8);
    CameraScript script;
    for (const auto& packet : stream.packets) {
        if (std::equal(firstTimestamp.begin(), firstTimestamp.end(), packet.begin() + 4)) continue;
        script.media.push_back(test::interleaved(0, packet));
    }
    ASSERT_FALSE(script.media.empty());
    script.keepOpen = 3s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));

    const auto snapshot = folder.path() / "none.png";
    const auto run = runProbe({peer.url(), "1", snapshot.string()});
    EXPECT_EQ(run.status, 1);
    expectLines(run.lines, {
                               escaped("connecting to " + peer.url()),
                               R"(playing, codec H\.264 \(\+)" + kSeconds + R"(\))",
                               escaped("received 0 frames, decoded 0, decode errors 0, 0.0 fps"),
                               escaped("no video: " + std::to_string(script.media.size()) +
                                       " video packets arrived, but no complete picture (no "
                                       "key frame with its parameter sets)"),
                           });
    EXPECT_FALSE(std::filesystem::exists(snapshot));
}

TEST(ProbeTest, PlayingCameraThatSendsNothingIsNamed)
{
    CameraScript script;
    script.keepOpen = 3s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    const auto run = runProbe({peer.url(), "1"});
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "no video: the camera accepted the stream but sent no video data");
}

// An encoding name is device text; ESC, OSC and BEL in it reach the terminal escaped.
TEST(ProbeTest, DeviceTextIsPrintedWithControlCharactersEscaped)
{
    CameraScript script;
    script.encoding = "H\x1b]0;owned\x07\x1b[2J";
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));
    const auto run = runProbe({peer.url(), "3"});
    EXPECT_EQ(run.status, 1);
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1], "FAILED: Unsupported video format \u201CH\\x1b]0;owned\\x07\\x1b[2J"
                            "\u201D. Set the camera's stream to H.264 or H.265.");
    for (const auto& line : run.lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

TEST(ProbeTest, SnapshotIntoMissingFolderIsSkippedAndTheStatusStands)
{
    test::TemporaryFolder folder;
    const auto stream = encode(320, 240, 10, 10, folder.path());
    CameraScript script;
    for (const auto& packet : stream.packets) script.media.push_back(test::interleaved(0, packet));
    script.keepOpen = 3s;
    ScriptedPeer peer(test::cameraScript(script, std::make_shared<CameraLog>()));

    const auto snapshot = folder.path() / "missing" / "shot.png";
    const auto run = runProbe({peer.url(), "1", snapshot.string()});
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "received 10 frames, decoded 10, decode errors 0, 10.0 fps");
}

TEST(ProbeTest, UnreachableAddressFailsEarlyWithoutCredentialsInItsLines)
{
    const int port = test::unusedLoopbackPort();
    const auto run = runProbe({"rtsp://admin:secret@127.0.0.1:" + std::to_string(port) +
                                   "/cam/realmonitor?channel=1&subtype=0",
                               "5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  "connecting to rtsp://127.0.0.1:" + std::to_string(port) +
                      "/cam/realmonitor?channel=1&subtype=0",
                  "FAILED: 127.0.0.1 refused the connection on port " + std::to_string(port) +
                      " \u2013 check the RTSP port",
                  "received 0 frames, decoded 0, decode errors 0, 0.0 fps",
              }));
    EXPECT_LT(run.elapsed, 3s);
}

TEST(ProbeTest, UnparsableAddressFailsWithoutShowingIt)
{
    for (const char* address :
         {"rtsp://me@example.com:Secr3t@127.0.0.1/live", "rtsp://admin:Secr#3t@127.0.0.1/live",
          "rtsp://admin:Secr3t@127.0.0.1:99999/live"}) {
        SCOPED_TRACE(address);
        const auto run = runProbe({address, "5"});
        EXPECT_EQ(run.status, 1);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_TRUE(run.lines.front().starts_with("FAILED: The camera address is not valid"))
            << run.lines.front();
        for (const auto& line : run.lines) {
            EXPECT_EQ(line.find("Secr"), std::string::npos) << line;
        }
        EXPECT_LT(run.elapsed, 3s);
    }
}

} // namespace
} // namespace kestrin::streaming
