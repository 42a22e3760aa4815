// The stream probe against GStreamer's RTSP server in the device lab, with Digest
// authentication: real H.264 and H.265 streams decoded, and the snapshot checked against the
// server's test pattern.
#include "streaming/Probe.h"

#include "support/Fixtures.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <png.h>

#include <mutex>
#include <regex>

namespace kestrin::streaming {
namespace {

using test::LabProcess;

// The address with the device's credentials inside it, as a user types it for "--probe".
std::string withCredentials(const nlohmann::json& device, const std::string& url,
                            const std::string& password)
{
    const std::string user = device["username"];
    return "rtsp://" + user + ":" + password + "@" + url.substr(7);
}

struct Summary {
    int frames = -1;
    int decoded = -1;
    int errors = -1;
};

Summary summaryOf(const std::string& line)
{
    std::smatch match;
    Summary summary;
    if (std::regex_match(line, match,
                         std::regex(R"(received (\d+) frames, decoded (\d+), decode errors (\d+), )"
                                    R"(\d+\.\d fps)"))) {
        summary = {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3])};
    }
    return summary;
}

// The RGB pixels of a PNG file.
struct PNGPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const
    {
        return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    }
};

PNGPicture readPNG(const std::filesystem::path& file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    PNGPicture picture;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return picture;
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return {};
    return picture;
}

struct Case {
    const char* name;
    const char* device;
    const char* quality; // "main" or "sub"
    const char* codec;
    int width;
    int height;
    int fps;
};

class ProbeLabTest : public testing::TestWithParam<Case> {};

TEST_P(ProbeLabTest, DecodesEveryPictureFromTheFirstKeyFrame)
{
    const auto& c = GetParam();
    LabProcess lab({"--device", std::string("cam=") + c.device});
    const auto& device = lab.device("cam");
    const std::string url = device["streams"]["1"][c.quality];
    test::TemporaryFolder folder;
    const auto snapshot = folder.path() / "probe.png";

    constexpr double kSeconds = 5;
    std::mutex lock;
    std::vector<std::string> lines;
    const int status = Probe::run({withCredentials(device, url, device["password"]), "5",
                                   snapshot.string()},
                                  [&](const std::string& line) {
                                      std::lock_guard guard(lock);
                                      lines.push_back(line);
                                  });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "connecting to " + url);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(R"(playing, codec )") +
                                                      c.codec + R"( \(\+\d\.\d\ds\))")))
        << lines[1];
    std::smatch first;
    ASSERT_TRUE(std::regex_match(
        lines[2], first,
        std::regex("format " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                   R"(, first frame at \+(\d+\.\d\d)s)")))
        << lines[2];
    EXPECT_EQ(lines[4], "snapshot saved to " + snapshot.string());

    // Every picture received from the first key frame on decodes, none fails. The live server
    // cannot have sent more than `fps` pictures a second since then; on a loaded machine its
    // encoder falls behind and sends fewer, so no lower bound beyond one picture holds.
    const auto summary = summaryOf(lines[3]);
    EXPECT_EQ(summary.decoded, summary.frames) << lines[3];
    EXPECT_EQ(summary.errors, 0) << lines[3];
    EXPECT_GT(summary.decoded, 0) << lines[3];
    const double firstFrameAt = std::stod(first[1]);
    const double most = (kSeconds - firstFrameAt) * c.fps;
    EXPECT_LE(summary.decoded, most + c.fps / 2 + 2) << lines[3] << " after " << lines[2];

    // The first channel shows videotestsrc's SMPTE bars at full intensity: bars 2…7 (bar 1
    // carries the channel's name) are yellow, cyan, green, magenta, red, blue.
    const auto picture = readPNG(snapshot);
    ASSERT_EQ(picture.width, c.width);
    ASSERT_EQ(picture.height, c.height);
    const int expectedColours[6][3] = {{255, 255, 0},  {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255}, {255, 0, 0},   {0, 0, 255}};
    for (int bar = 1; bar < 7; ++bar) {
        SCOPED_TRACE("bar " + std::to_string(bar + 1));
        const int x = (2 * bar + 1) * c.width / 14;
        const auto* pixel = picture.at(x, c.height / 3);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(pixel[channel], expectedColours[bar - 1][channel], 30);
        }
    }
}

TEST_P(ProbeLabTest, WrongPasswordFails)
{
    const auto& c = GetParam();
    LabProcess lab({"--device", std::string("cam=") + c.device});
    const auto& device = lab.device("cam");
    const std::string url = device["streams"]["1"][c.quality];
    std::vector<std::string> lines;
    std::mutex lock;
    const int status = Probe::run({withCredentials(device, url, "wrong"), "5"},
                                  [&](const std::string& line) {
                                      std::lock_guard guard(lock);
                                      lines.push_back(line);
                                  });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "connecting to " + url,
                         "FAILED: Wrong username or password",
                         "received 0 frames, decoded 0, decode errors 0, 0.0 fps",
                     }));
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ProbeLabTest,
    testing::Values(Case{"H264MainDigest", "dahua-camera,auth=digest,fps=25", "main", "H\\.264",
                         1920, 1080, 25},
                    Case{"H265SubDigest", "hikvision-camera,auth=digest,codec=h265,fps=25", "sub",
                         "H\\.265", 640, 360, 25}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace kestrin::streaming
