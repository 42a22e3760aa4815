#include "app/AppDelegate.h"

#include "base/Dispatch.h"
#include "model/DeviceStore.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace kestrin::app {

namespace {

int g_signalSocket[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(g_signalSocket[0], &byte, 1);
}

// SIGTERM (logout, `kill`) and SIGINT end the event loop like the Quit command, so streams
// and talk sessions are stopped in order instead of the process vanishing mid-write.
void quitOnTerminationSignals(QApplication& application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalSocket) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalSocket[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        char byte = 0;
        [[maybe_unused]] const auto ignored = ::read(g_signalSocket[1], &byte, 1);
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int runWindowedApplication(int& argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kestrin");
    QApplication::setOrganizationName("Kestrin");
    quitOnTerminationSignals(application);

    // Core objects hop to the main thread through Dispatch; here that is the Qt event loop.
    Dispatch::setMainExecutor([](Task task) {
        QMetaObject::invokeMethod(
            qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
    });

    int status = 0;
    {
        ui::MainWindow window(model::DeviceStore::shared());
        window.show();
        window.scanOnFirstLaunch();
        status = QApplication::exec();
    }
    Dispatch::setMainExecutor({});
    return status;
}

} // namespace kestrin::app
