#include "discovery/QRImport.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::discovery {
namespace {

using model::Brand;

TEST(QRImportTest, ParsesEveryFormOfPayload)
{
    struct Case {
        std::string text;
        Brand brand;
        std::string host;
        int rtspPort;
        std::string username;
        std::string password;
        int channels;
        std::string name;
        std::string serial;
        std::string customPath;
        std::string noticeStart; // "" when there is no notice
    };
    const std::string serialNotice = "This QR code contains the serial number ";
    const std::string saysNotice = "The QR code says: \u201C";
    const Case cases[] = {
        // Addresses: user and password percent-decoded, brand from the path.
        {"  rtsp://admin:pa%40ss@192.168.1.108/cam/realmonitor?channel=1&subtype=0\n", Brand::dahua,
         "192.168.1.108", 554, "admin", "pa@ss", 1, "192.168.1.108", "", "", ""},
        {"RTSP://10.0.0.5:8554/Streaming/Channels/101", Brand::hikvision, "10.0.0.5", 8554, "", "",
         1, "10.0.0.5", "", "", ""},
        {"rtsp://me%40home:x@cam.local/live/ch1?token=a", Brand::custom, "cam.local", 554,
         "me@home", "x", 1, "cam.local", "", "/live/ch1?token=a", ""},
        {"https://cam.example.com:8443/login", Brand::dahua, "cam.example.com", 554, "admin", "", 1,
         "cam.example.com", "", "", "Address read from the QR code."},
        // Fields: keys in any case, each separator, the first synonym with a value.
        {"ip=10.0.0.9;USER=viewer;Pwd=secret;BRAND=HIKVISION", Brand::hikvision, "10.0.0.9", 554,
         "viewer", "secret", 1, "10.0.0.9", "", "", ""},
        {"host=1.2.3.4|user:bob&pass=x,channels=4\r\nname = Yard", Brand::dahua, "1.2.3.4", 554,
         "bob", "x", 4, "Yard", "", "", ""},
        {R"({"IP":"10.1.1.1","Port":8554,"channels":0,"Name":"Gate"})", Brand::dahua, "10.1.1.1",
         8554, "admin", "", 1, "Gate", "", "", ""},
        {"port=abc;ip=10.1.1.2;chn=-2", Brand::dahua, "10.1.1.2", 554, "admin", "", 1, "10.1.1.2",
         "", "", ""},
        // Null, arrays and objects are no values: the next synonym is used.
        {R"({"ip":null,"ddns":"cam.example.net","p":["x"],"u":{"a":1}})", Brand::dahua,
         "cam.example.net", 554, "admin", "", 1, "cam.example.net", "", "", ""},
        // A dotted address anywhere in the text.
        {"Call 10.2.3.4 for the gate", Brand::dahua, "10.2.3.4", 554, "admin", "", 1, "10.2.3.4",
         "", "", ""},
        // Serials: the length tells the brand; they are no address.
        {"AB1234567", Brand::hikvision, "", 554, "admin", "", 1, "Device 234567", "AB1234567", "",
         serialNotice},
        {"6A01234PAZ12345", Brand::dahua, "", 554, "admin", "", 1, "Device Z12345",
         "6A01234PAZ12345", "", serialNotice},
        {"sn=\u5E8F\u5217\u53F7ABCD", Brand::dahua, "", 554, "admin", "", 1,
         "Device \u5217\u53F7ABCD", "\u5E8F\u5217\u53F7ABCD", "", serialNotice},
        {"hello world", Brand::dahua, "", 554, "admin", "", 1, "", "", "", saysNotice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QRImport::Result result = QRImport::parse(c.text);
        EXPECT_EQ(result.device.brand, c.brand);
        EXPECT_EQ(result.device.host, c.host);
        EXPECT_EQ(result.device.rtspPort, c.rtspPort);
        EXPECT_EQ(result.device.httpPort, 80);
        EXPECT_EQ(result.device.username, c.username);
        EXPECT_EQ(result.password, c.password);
        EXPECT_EQ(result.device.channelCount, c.channels);
        EXPECT_EQ(result.device.name, c.name);
        EXPECT_EQ(result.device.serial, c.serial);
        EXPECT_EQ(result.device.customPath, c.customPath);
        if (c.noticeStart.empty()) {
            EXPECT_FALSE(result.notice.has_value()) << *result.notice;
        } else {
            ASSERT_TRUE(result.notice.has_value());
            EXPECT_EQ(result.notice->rfind(c.noticeStart, 0), 0u) << *result.notice;
        }
    }
}

TEST(QRImportTest, QuotedTextHidesThePasswordAndIsCutAtACharacter)
{
    const auto wifi = QRImport::parse("WIFI:S:Home;T:WPA;P:hunter2;;");
    EXPECT_EQ(wifi.password, "hunter2");
    ASSERT_TRUE(wifi.notice.has_value());
    EXPECT_EQ(wifi.notice->find("hunter2"), std::string::npos) << *wifi.notice;
    EXPECT_NE(wifi.notice->find("WIFI:S:Home;T:WPA;P:\u2022\u2022\u2022;;"), std::string::npos);

    std::string long_;
    for (int i = 0; i < 200; ++i)
        long_ += "\u00E9";
    const auto cut = QRImport::parse(long_);
    ASSERT_TRUE(cut.notice.has_value());
    std::string expected = "The QR code says: \u201C";
    for (int i = 0; i < 120; ++i)
        expected += "\u00E9";
    expected += "\u201D. No address was found in it. Enter the device's IP address or DDNS name.";
    EXPECT_EQ(*cut.notice, expected);
}

// Grey canvas with the QR codes of `texts` side by side.
struct Canvas {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

Canvas canvasWith(const std::vector<std::string>& texts)
{
    const int size = 240;
    Canvas canvas;
    canvas.width = std::max<int>(1, static_cast<int>(texts.size())) * (size + 40) + 40;
    canvas.height = size + 80;
    canvas.pixels.assign(std::size_t(canvas.width) * std::size_t(canvas.height), 255);
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                            .setMargin(2)
                                            .encode(texts[n], size, size);
        const int left = 40 + static_cast<int>(n) * (size + 40);
        for (int y = 0; y < matrix.height(); ++y) {
            for (int x = 0; x < matrix.width(); ++x) {
                if (matrix.get(x, y)) {
                    canvas.pixels[std::size_t(40 + y) * std::size_t(canvas.width) +
                                  std::size_t(left + x)] = 0;
                }
            }
        }
    }
    return canvas;
}

TEST(QRImportTest, ReadsEveryCodeInAPicture)
{
    const std::vector<std::vector<std::string>> pictures = {
        {},
        {"rtsp://admin:x@10.0.0.1/cam/realmonitor?channel=1&subtype=0"},
        {"ip=10.0.0.2", "sn=AB1234567"},
    };
    for (const auto& texts : pictures) {
        const Canvas canvas = canvasWith(texts);
        auto found = QRImport::codes(canvas.pixels.data(), canvas.width, canvas.height,
                                     std::size_t(canvas.width));
        auto expected = texts;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
    EXPECT_TRUE(QRImport::codes(nullptr, 10, 10, 10).empty());
    const std::vector<std::uint8_t> tiny(4, 0);
    EXPECT_TRUE(QRImport::codes(tiny.data(), 2, 2, 1).empty()); // stride shorter than a row
}

} // namespace
} // namespace kestrin::discovery
