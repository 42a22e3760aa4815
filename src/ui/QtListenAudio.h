#pragma once

#include "window/ListenOutput.h"

#include <QThread>

#include <memory>

namespace kestrin::ui {

class ListenAudioEngine;

// The listened-to tile's speaker through Qt Multimedia, on a thread of its own so that the
// sound server never stalls the window. It pulls the tile's heard audio at the sound card's
// pace and opens its stream at the audio's rate once the first samples tell it.
class QtListenAudio final : public window::ListenOutput
{
public:
    // What waits in the sound card's buffer on top of what the jitter buffer holds.
    static constexpr int kOutputBufferMilliseconds = 80;

    QtListenAudio();
    ~QtListenAudio() override;

    void play(std::shared_ptr<streaming::HeardAudio> audio, double volume) override;
    void setVolume(double volume) override;
    void stop() override;

private:
    QThread m_thread;
    ListenAudioEngine* m_engine = nullptr; // lives on m_thread
};

} // namespace kestrin::ui
