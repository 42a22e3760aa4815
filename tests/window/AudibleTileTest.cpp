#include "window/MainWindowModel.h"

#include "streaming/HeardAudio.h"
#include "support/FakeClock.h"
#include "support/FakeExecutor.h"
#include "support/FakeStreamSource.h"
#include "support/WallDevices.h"
#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrin::window {
namespace {

using Event = streaming::RTSPClient::Event;
using streaming::ListenOffer;

using test::command;
using test::device;

// What the speaker was told.
struct RecordingOutput final : ListenOutput {
    std::shared_ptr<streaming::HeardAudio> playing;
    double volume = -1;
    int plays = 0;
    int stops = 0;
    void play(std::shared_ptr<streaming::HeardAudio> audio, double level) override
    {
        playing = std::move(audio);
        volume = level;
        ++plays;
    }
    void setVolume(double level) override { volume = level; }
    void stop() override
    {
        playing.reset();
        ++stops;
    }
};

// A wall of four tiles: a recorder's eight channels over two pages, every stream offering
// audio the program plays unless a test says otherwise.
class Wall final : public WallSkin, public CallControl
{
public:
    MemoryCatalog catalog;
    MemorySettings settings;
    test::FakeClock clock;
    test::FakeExecutor executor;
    test::FakeStreams streams;
    RecordingOutput output;
    std::optional<std::string> talking;
    ListenOffer offer = ListenOffer::supported;
    std::unique_ptr<MainWindowModel> model;

    Wall()
    {
        catalog.list = {device("NVR", model::Brand::dahua, 8),
                        device("CAM", model::Brand::hikvision, 1)};
        model = std::make_unique<MainWindowModel>(catalog, settings, *this, *this, clock, executor,
                                                  streams.factory());
        model->setListenOutput(&output);
        model->setShowing(true);
        model->run(command(Command::setLayout, 4));
        model->run(command(Command::showAllCameras, 0, "NVR"));
        answer();
    }

    // Every stream not yet answered plays, with `offer`.
    void answer()
    {
        for (; m_answered < streams.sources.size(); ++m_answered) {
            Event playing = Event::playing(model::VideoCodec::h264);
            playing.listenOffer = offer;
            streams.sources[m_answered]->emit(playing);
        }
        RunLoop::main().runUntil(std::chrono::steady_clock::now());
    }
    void refreshAndAnswer()
    {
        model->refresh();
        answer();
    }
    // The newest stream of the camera on the tile's channel.
    test::FakeStreamSource* streamOf(int channel)
    {
        const std::string suffix = "channel=" + std::to_string(channel) + "&";
        for (auto it = streams.sources.rbegin(); it != streams.sources.rend(); ++it) {
            if ((*it)->url.find(suffix) != std::string::npos && !(*it)->stopped) return it->get();
        }
        return nullptr;
    }

    void applyPlan(const WallPlan&) override {}
    void showAlert(const Alert&) override {}
    void beep() override {}
    void devicesChanged() override {}
    void openPlayback(const model::Device&, int) override {}
    std::optional<std::string> talkDeviceID() const override { return talking; }
    void toggleTalk(const std::string&) override {}
    void openDoor(const std::string&, bool) override {}
    void hangUp() override { talking.reset(); }
    void flashBanner(const std::string&) override {}

private:
    std::size_t m_answered = 0;
};

TEST(AudibleTileTest, OneTileIsAudibleAndOnlyWhileItShowsTheChosenCamera)
{
    struct Case {
        const char* name;
        std::function<void(Wall&)> gestures;
        std::optional<int> audible;
    };
    const Case cases[] = {
        {"listen", [](auto& t) { t.model->tileListen(1); }, 1},
        {"listen again mutes",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileListen(1);
         },
         std::nullopt},
        {"listen elsewhere",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileListen(2);
         },
         2},
        {"enlarge it",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileDoubleClicked(1);
             t.answer();
         },
         1},
        {"enlarge it and back",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileDoubleClicked(1);
             t.answer();
             t.model->tileDoubleClicked(1);
             t.answer();
         },
         1},
        {"enlarge another",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileDoubleClicked(2);
             t.answer();
         },
         std::nullopt},
        {"page away",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->pageClicked(1);
             t.answer();
         },
         std::nullopt},
        {"page away and back",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->pageClicked(1);
             t.model->pageClicked(0);
             t.answer();
         },
         std::nullopt},
        {"minimize",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->windowMinimized();
         },
         std::nullopt},
        {"minimize and restore",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->windowMinimized();
             t.model->windowRestored();
             t.answer();
         },
         std::nullopt},
        {"hide",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->setShowing(false);
         },
         std::nullopt},
        {"another camera in the tile",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->tileDropped(1, DropPayload{{}, "CAM|1"});
             t.answer();
         },
         std::nullopt},
        {"a call starts",
         [](auto& t) {
             t.model->tileListen(1);
             t.talking = "VTO";
             t.refreshAndAnswer();
         },
         std::nullopt},
        {"listen during a call",
         [](auto& t) {
             t.talking = "VTO";
             t.refreshAndAnswer();
             t.model->tileListen(1);
         },
         std::nullopt},
        {"a call ends",
         [](auto& t) {
             t.model->tileListen(1);
             t.talking = "VTO";
             t.refreshAndAnswer();
             t.talking.reset();
             t.refreshAndAnswer();
         },
         std::nullopt},
        {"a door station rings",
         [](auto& t) {
             t.model->tileListen(1);
             t.model->presentRing("NVR");
             t.answer();
         },
         std::nullopt},
        {"the tile's audio fails",
         [](auto& t) {
             t.model->tileListen(1);
             t.streamOf(2)->emit(Event::listenFailed(
                 RTSPError("This camera's audio format isn't supported.", false)));
             t.answer();
         },
         std::nullopt},
        {"a stream without audio",
         [](auto& t) {
             t.offer = ListenOffer::none;
             t.model->tileDropped(1, DropPayload{{}, "CAM|1"});
             t.answer();
             t.model->tileListen(1);
         },
         std::nullopt},
        {"audio in a format the program cannot play",
         [](auto& t) {
             t.offer = ListenOffer::unsupported;
             t.model->tileDropped(1, DropPayload{{}, "CAM|1"});
             t.answer();
             t.model->tileListen(1);
         },
         std::nullopt},
        {"an empty tile",
         [](auto& t) {
             t.model->run(command(Command::closeTile, 3));
             t.model->tileListen(3);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wall t;
        c.gestures(t);
        EXPECT_EQ(t.model->audibleTile(), c.audible);
        for (int tile = 0; tile < 4; ++tile) {
            EXPECT_EQ(t.model->tile(tile).isListening(), c.audible == tile) << "tile " << tile;
        }
        // The speaker plays the audible tile's audio and nothing else; only that tile's stream
        // carries audio.
        if (c.audible) {
            EXPECT_EQ(t.output.playing, t.model->tile(*c.audible).heardAudio());
        } else {
            EXPECT_EQ(t.output.playing, nullptr);
        }
        int audioStreams = 0;
        for (const auto& source : t.streams.sources)
            audioStreams += source->listening && !source->stopped;
        EXPECT_EQ(audioStreams, c.audible ? 1 : 0);
    }
}

TEST(AudibleTileTest, TheVolumeIsRememberedPerCamera)
{
    Wall t;
    t.model->tileListen(1);
    EXPECT_DOUBLE_EQ(t.output.volume, 1.0);
    t.model->run([] {
        MenuItem item = command(Command::setListenVolume, 1);
        item.value = 50;
        return item;
    }());
    EXPECT_DOUBLE_EQ(t.output.volume, 0.5); // the audible tile follows at once
    EXPECT_EQ(t.model->listenVolume(1), 50);
    EXPECT_EQ(t.model->listenVolume(2), MainWindowModel::kDefaultVolume);
    t.model->setListenVolume(2, 250); // out of range
    EXPECT_EQ(t.model->listenVolume(2), 100);
    EXPECT_DOUBLE_EQ(t.output.volume, 0.5); // not the audible tile

    // The camera keeps its volume in another tile and in another window.
    t.model->tileDropped(0, DropPayload{{}, "NVR|2"});
    ASSERT_EQ(t.model->state().slot(0), (Slot{"NVR", 2}));
    EXPECT_EQ(t.model->listenVolume(0), 50);
    MainWindowModel again(t.catalog, t.settings, t, t, t.clock, t.executor);
    EXPECT_EQ(again.listenVolume(0), 50);
}

} // namespace
} // namespace kestrin::window
