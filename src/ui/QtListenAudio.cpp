/*
 * Plays one mono 16-bit stream on a dedicated thread. The outer class runs on the caller's side
 * and posts each request to the engine, whose 10 ms timer moves samples from the shared audio into
 * the sink. The sink opens from that timer, once the audio reports a rate, and reopens when the
 * rate changes. Play and stop wait for the engine to finish, while volume changes are only queued.
 */
#include "ui/QtListenAudio.h"

#include "streaming/HeardAudio.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>
#include <QTimer>

#include <vector>

namespace kestrin::ui {

// Owns the Qt audio objects; every member runs on the audio thread.
class ListenAudioEngine final : public QObject
{
public:
    void open(std::shared_ptr<streaming::HeardAudio> audio, double volume)
    {
        close();
        m_audio = std::move(audio);
        m_volume = volume;
        m_pump = new QTimer(this);
        m_pump->setTimerType(Qt::PreciseTimer);
        connect(m_pump, &QTimer::timeout, this, &ListenAudioEngine::feed);
        m_pump->start(10);
    }

    void setVolume(double volume)
    {
        m_volume = volume;
        if (m_sink) m_sink->setVolume(volume);
    }

    void close()
    {
        if (m_pump) {
            m_pump->stop();
            delete m_pump;
            m_pump = nullptr;
        }
        closeSink();
        m_audio.reset();
    }

private:
    void closeSink()
    {
        if (m_sink) {
            m_sink->stop();
            delete m_sink;
            m_sink = nullptr;
        }
        // The device returned by start() belongs to the sink, so the pointer must not outlive it.
        m_io = nullptr;
        m_rate = 0;
    }

    // Opens the sink at the audio's rate; false when there is no speaker or it refuses.
    bool openSink(int rate)
    {
        closeSink();
        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        if (output.isNull()) return false;
        QAudioFormat format;
        format.setSampleFormat(QAudioFormat::Int16);
        format.setChannelCount(1);
        format.setSampleRate(rate);
        if (!output.isFormatSupported(format)) return false;
        m_sink = new QAudioSink(output, format, this);
        // bytesForDuration takes microseconds, hence the factor: 80 ms at 8000 Hz is 640 samples,
        // or 1280 bytes.
        m_sink->setBufferSize(
            format.bytesForDuration(QtListenAudio::kOutputBufferMilliseconds * 1000));
        m_sink->setVolume(m_volume);
        m_io = m_sink->start();
        if (!m_io) {
            delete m_sink;
            m_sink = nullptr;
            return false;
        }
        m_rate = rate;
        return true;
    }

    void feed()
    {
        if (!m_audio) return;
        const int rate = m_audio->rate();
        if (rate == 0) return; // nothing heard yet, or a new stream starting
        if (rate != m_rate || !m_sink) {
            // A speaker that cannot open is tried again with the next rate the audio takes,
            // not at every tick.
            if (rate == m_failedRate) return;
            if (!openSink(rate)) {
                m_failedRate = rate;
                return;
            }
            m_failedRate = 0;
        }
        // Bytes become samples here: 1280 free bytes ask for 640. With a full buffer nothing is
        // pulled, so the samples stay in the shared audio for a later tick.
        const auto room = static_cast<std::size_t>(m_sink->bytesFree()) / sizeof(std::int16_t);
        if (room == 0) return;
        const std::vector<std::int16_t> samples = m_audio->pull(room);
        if (samples.empty()) return;
        m_io->write(reinterpret_cast<const char*>(samples.data()),
                    static_cast<qint64>(samples.size() * sizeof(std::int16_t)));
    }

    std::shared_ptr<streaming::HeardAudio> m_audio;
    double m_volume = 1;
    QAudioSink* m_sink = nullptr;
    QIODevice* m_io = nullptr;
    QTimer* m_pump = nullptr;
    int m_rate = 0;
    int m_failedRate = 0;
};

QtListenAudio::QtListenAudio()
{
    m_thread.setObjectName("Listen audio");
    m_engine = new ListenAudioEngine;
    m_engine->moveToThread(&m_thread);
    // The engine is deleted on its own thread as that thread ends, which wait() in the destructor
    // covers.
    QObject::connect(&m_thread, &QThread::finished, m_engine, &QObject::deleteLater);
    m_thread.start();
}

QtListenAudio::~QtListenAudio()
{
    // The blocking stop also lets volume changes queued earlier run first, while the object they
    // captured still exists.
    stop();
    m_thread.quit();
    m_thread.wait();
}

void QtListenAudio::play(std::shared_ptr<streaming::HeardAudio> audio, double volume)
{
    // Blocks until the engine has swapped streams, so calling this from the audio thread would
    // deadlock.
    QMetaObject::invokeMethod(
        m_engine,
        [this, audio = std::move(audio), volume]() mutable {
            m_engine->open(std::move(audio), volume);
        },
        Qt::BlockingQueuedConnection);
}

void QtListenAudio::setVolume(double volume)
{
    QMetaObject::invokeMethod(
        m_engine, [this, volume] { m_engine->setVolume(volume); }, Qt::QueuedConnection);
}

void QtListenAudio::stop()
{
    // With no event loop running there, the blocking call below would never return.
    if (!m_thread.isRunning()) return;
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->close(); }, Qt::BlockingQueuedConnection);
}

} // namespace kestrin::ui
