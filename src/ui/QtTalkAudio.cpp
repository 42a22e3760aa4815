/*
 * Carries the sound of a call between the sound devices and the call, with the devices opened,
 * read, written and closed on one audio thread. Received samples enter through play, wait in a
 * queue under m_lock and are pulled out by the engine's timer through takeSpeaker. Microphone data
 * goes the other way: converted if the card needs it, passed through the packetizer and on to the
 * handler given to start. start and stop hand their work to the engine and block until it is done,
 * so calling either from the audio thread would deadlock.
 */
#include "ui/QtTalkAudio.h"

#include "intercom/AudioResampler.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <QTimer>

#include <optional>

namespace kestrin::ui {

using intercom::AudioResampler;
using intercom::MicPacketizer;
using intercom::TalkSession;

// Owns the Qt audio objects; every member runs on the audio thread.
class TalkAudioEngine final : public QObject {
public:
    TalkAudioEngine(QtTalkAudio& owner) : m_owner(owner) {}

    // "" on success; otherwise the sentence for the user, with nothing left open.
    std::string open(int speakerRate, int micRate, intercom::MicHandler onMic)
    {
        // A second open without a close in between replaces the devices instead of leaking the
        // first ones.
        close();
        const QAudioDevice input = QMediaDevices::defaultAudioInput();
        if (input.isNull()) return TalkSession::kNoMicrophone;

        QAudioFormat wanted;
        wanted.setSampleFormat(QAudioFormat::Int16);
        wanted.setChannelCount(1);
        wanted.setSampleRate(micRate);
        QAudioFormat format = wanted;
        if (!input.isFormatSupported(wanted)) {
            // The sound server did not offer to convert: take what the card gives and convert
            // it here.
            format = input.preferredFormat();
            // sampleFormat throws for anything but Int16, Int32 and Float. No device is open yet
            // at this point, so the handler has nothing to close.
            try {
                m_resampler.emplace(sampleFormat(format), format.channelCount(),
                                    format.sampleRate(), micRate);
            } catch (const std::exception&) {
                return TalkSession::kNoMicrophone;
            }
        }
        m_source = new QAudioSource(input, format, this);
        // About 20 ms per read keeps the packets even without adding delay.
        m_source->setBufferSize(format.bytesForDuration(40'000));
        m_micIO = m_source->start();
        // start can hand back a device and still report an error, so both are checked. close also
        // drops a resampler made above.
        if (!m_micIO || m_source->error() != QAudio::NoError) {
            close();
            return TalkSession::kNoMicrophone;
        }
        m_packetizer.emplace(micRate);
        m_onMic = std::move(onMic);
        // The engine is the receiver and lives on the audio thread, so readMicrophone runs there
        // and shares the members below without a lock.
        connect(m_micIO, &QIODevice::readyRead, this, &TalkAudioEngine::readMicrophone);

        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        if (!output.isNull()) {
            QAudioFormat speaker;
            speaker.setSampleFormat(QAudioFormat::Int16);
            speaker.setChannelCount(1);
            speaker.setSampleRate(speakerRate);
            // Without a speaker the call still carries the user's voice to the door.
            if (output.isFormatSupported(speaker)) {
                m_sink = new QAudioSink(output, speaker, this);
                // The duration is in microseconds: 100 ms at 8000 Hz mono is 800 samples or 1600
                // bytes, ten ticks of the 10 ms pump, so a late tick does not leave a gap.
                m_sink->setBufferSize(speaker.bytesForDuration(100'000));
                m_speakerIO = m_sink->start();
                if (!m_speakerIO) {
                    delete m_sink;
                    m_sink = nullptr;
                }
            }
        }
        // Without a sink there is no pump either, and samples given to play just age out of the
        // queue.
        if (m_sink) {
            m_pump = new QTimer(this);
            m_pump->setTimerType(Qt::PreciseTimer);
            connect(m_pump, &QTimer::timeout, this, &TalkAudioEngine::feedSpeaker);
            m_pump->start(10);
        }
        return {};
    }

    void close()
    {
        // Each pointer is checked by itself, so this also works on a half-opened engine and when
        // called twice.
        if (m_pump) {
            m_pump->stop();
            delete m_pump;
            m_pump = nullptr;
        }
        if (m_source) {
            m_source->stop();
            delete m_source;
            m_source = nullptr;
        }
        // The device belongs to the source and went with it; only the pointer is left to clear.
        // The same holds for m_speakerIO and the sink.
        m_micIO = nullptr;
        if (m_sink) {
            m_sink->stop();
            delete m_sink;
            m_sink = nullptr;
        }
        m_speakerIO = nullptr;
        m_onMic = {};
        m_packetizer.reset();
        m_resampler.reset();
    }

    // Set once before the engine moves to its thread; after that only the flag behind it changes,
    // which is atomic.
    std::atomic<bool>* muted = nullptr;

private:
    static AudioResampler::SampleFormat sampleFormat(const QAudioFormat& format)
    {
        switch (format.sampleFormat()) {
        case QAudioFormat::Int16:
            return AudioResampler::SampleFormat::int16;
        case QAudioFormat::Int32:
            return AudioResampler::SampleFormat::int32;
        case QAudioFormat::Float:
            return AudioResampler::SampleFormat::float32;
        default:
            throw std::invalid_argument("unsupported sample format");
        }
    }

    void readMicrophone()
    {
        if (!m_micIO || !m_packetizer) return;
        const QByteArray bytes = m_micIO->readAll();
        // Muting does not stop the reading: the input is still drained and the flag goes along
        // with the samples, so no old speech piles up for the moment of unmuting.
        const bool quiet = muted && muted->load();
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
        const auto size = static_cast<std::size_t>(bytes.size());
        if (m_resampler) {
            const auto samples = m_resampler->convert({data, size});
            m_packetizer->push(samples, quiet, m_onMic);
        } else {
            // Int16 from Qt, so the bytes are aligned samples already.
            m_packetizer->push({reinterpret_cast<const std::int16_t*>(bytes.constData()),
                                size / sizeof(std::int16_t)},
                               quiet, m_onMic);
        }
    }

    void feedSpeaker()
    {
        if (!m_sink || !m_speakerIO) return;
        // bytesFree counts bytes, the queue counts samples: 1600 free bytes make room for 800.
        // Asking for no more than that lets the write below fit into the sink.
        const auto room = static_cast<std::size_t>(m_sink->bytesFree()) / sizeof(std::int16_t);
        if (room == 0) return;
        m_buffer.resize(room);
        const std::size_t taken = m_owner.takeSpeaker(m_buffer.data(), room);
        if (taken == 0) return;
        m_speakerIO->write(reinterpret_cast<const char*>(m_buffer.data()),
                           static_cast<qint64>(taken * sizeof(std::int16_t)));
    }

    // Outlives the engine's work, because the owner's destructor waits for the thread to finish.
    QtTalkAudio& m_owner;
    QAudioSource* m_source = nullptr;
    QIODevice* m_micIO = nullptr;
    QAudioSink* m_sink = nullptr;
    QIODevice* m_speakerIO = nullptr;
    QTimer* m_pump = nullptr;
    // Present only while the card delivers a format other than mono Int16 at the rate asked for;
    // its absence selects the direct path in readMicrophone.
    std::optional<AudioResampler> m_resampler;
    std::optional<MicPacketizer> m_packetizer;
    intercom::MicHandler m_onMic;
    std::vector<std::int16_t> m_buffer;
};

QtTalkAudio::QtTalkAudio()
{
    m_thread.setObjectName("Talk audio");
    // Made without a parent, since Qt refuses to move an object that has one to another thread.
    m_engine = new TalkAudioEngine(*this);
    m_engine->muted = &muted;
    m_engine->moveToThread(&m_thread);
    // The engine is deleted on its own thread as that thread ends, so nothing here deletes it.
    QObject::connect(&m_thread, &QThread::finished, m_engine, &QObject::deleteLater);
    m_thread.start();
}

QtTalkAudio::~QtTalkAudio()
{
    stop();
    m_thread.quit();
    // A QThread must not be destroyed while it runs, and the engine uses m_lock and the queue
    // until the thread is done.
    m_thread.wait();
}

void QtTalkAudio::start(int speakerRate, int micRate, intercom::MicHandler onMic)
{
    std::string error;
    // The lambda may capture locals by reference because this call returns only after it has run.
    // A failure comes back as text and is thrown below, on the caller's thread.
    QMetaObject::invokeMethod(
        m_engine,
        [&] { error = m_engine->open(speakerRate, micRate, std::move(onMic)); },
        Qt::BlockingQueuedConnection);
    if (!error.empty()) throw RTSPError(error, false);
    std::lock_guard lock(m_lock);
    m_speaker.clear();
    // Counted in samples: 8000 Hz gives 8000 * 300 / 1000 = 2400. Multiplying first keeps rates
    // that are not whole thousands exact to the sample.
    m_speakerLimit =
        static_cast<std::size_t>(speakerRate) * kSpeakerBacklogMilliseconds / 1000;
}

void QtTalkAudio::play(std::span<const std::int16_t> samples)
{
    std::lock_guard lock(m_lock);
    if (m_speakerLimit == 0) return;
    m_speaker.insert(m_speaker.end(), samples.begin(), samples.end());
    // Trimming after the insert keeps the newest samples even when one batch exceeds the limit.
    // With a limit of 2400, 2300 waiting and 160 new, the oldest 60 go.
    if (m_speaker.size() > m_speakerLimit) {
        m_speaker.erase(m_speaker.begin(),
                        m_speaker.begin() +
                            static_cast<std::ptrdiff_t>(m_speaker.size() - m_speakerLimit));
    }
}

std::size_t QtTalkAudio::takeSpeaker(std::int16_t* out, std::size_t most)
{
    std::lock_guard lock(m_lock);
    const std::size_t count = std::min(most, m_speaker.size());
    std::copy_n(m_speaker.begin(), count, out);
    m_speaker.erase(m_speaker.begin(), m_speaker.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

void QtTalkAudio::stop()
{
    {
        // Zeroing the limit first makes play drop whatever still arrives. The lock must be
        // released before the blocking call below: the audio thread may be waiting for it in
        // takeSpeaker, and the two would then wait for each other.
        std::lock_guard lock(m_lock);
        m_speakerLimit = 0;
        m_speaker.clear();
    }
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(m_engine, [this] { m_engine->close(); },
                                  Qt::BlockingQueuedConnection);
    }
}

} // namespace kestrin::ui
