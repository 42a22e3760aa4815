#pragma once

#include "intercom/TalkSession.h"

#include <QThread>

#include <deque>
#include <mutex>

namespace kestrin::ui {

class TalkAudioEngine;

// Speaker and microphone through Qt Multimedia on a thread of their own: sending a packet can
// block on a stalled door station, and the window must not stall with it.
class QtTalkAudio final : public intercom::TalkAudio {
public:
    // At most this much received audio waits for the speaker; older samples are dropped, so a
    // device that sends faster than the sound card plays cannot make the delay grow over a call.
    static constexpr int kSpeakerBacklogMilliseconds = 300;

    QtTalkAudio();
    ~QtTalkAudio() override;

    void start(int speakerRate, int micRate, intercom::MicHandler onMic) override;
    void play(std::span<const std::int16_t> samples) override;
    void stop() override;

    // The engine's side of the speaker queue.
    std::size_t takeSpeaker(std::int16_t* out, std::size_t most);

private:
    QThread m_thread;
    TalkAudioEngine* m_engine = nullptr; // lives on m_thread

    std::mutex m_lock; // guards m_speaker, m_speakerLimit
    std::deque<std::int16_t> m_speaker;
    std::size_t m_speakerLimit = 0; // 0: not playing, samples are dropped
};

} // namespace kestrin::ui
