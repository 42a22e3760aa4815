/*
 * Backs the window's timer interface with Qt's timers. start() returns an owning object whose
 * timer already runs on the calling thread's event loop, and destroying that object ends the
 * callbacks.
 */
#include "ui/QtClock.h"

#include <QPointer>
#include <QTimer>

namespace kestrin::ui {

namespace {

// Deleted later: the window's logic may drop a timer from inside its own firing.
class QtTimer final : public window::Timer
{
public:
    QtTimer(std::chrono::milliseconds delay, bool repeats, std::function<void()> fire)
        : m_timer(new QTimer)
    {
        m_timer->setSingleShot(!repeats);
        m_timer->setInterval(delay);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(fire));
        m_timer->start();
    }
    ~QtTimer() override
    {
        if (!m_timer) return;
        // Stopping takes effect at once while the deletion waits for the event loop, so no further
        // timeout fires in between.
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QPointer<QTimer> m_timer;
};

} // namespace

std::unique_ptr<window::Timer> QtClock::start(std::chrono::milliseconds delay, bool repeats,
                                              std::function<void()> fire)
{
    return std::make_unique<QtTimer>(delay, repeats, std::move(fire));
}

QtClock& qtClock()
{
    static QtClock clock;
    return clock;
}

} // namespace kestrin::ui
