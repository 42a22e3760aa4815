#pragma once

#include <memory>

namespace kestrin::streaming {
class HeardAudio;
}

namespace kestrin::window {

// The speaker of the one tile the user listens to. Main thread.
class ListenOutput
{
public:
    virtual ~ListenOutput() = default;
    // Plays what `audio` holds, paced by the sound card, at `volume` (0…1), in place of
    // anything played before. A computer without a speaker plays nothing and says nothing: the
    // video goes on.
    virtual void play(std::shared_ptr<streaming::HeardAudio> audio, double volume) = 0;
    virtual void setVolume(double volume) = 0;
    // Stops at once and lets the sound server's stream go before returning. Safe more than once
    // and without `play`.
    virtual void stop() = 0;
};

} // namespace kestrin::window
