#include "app/AppDelegate.h"

#include "app/Entry.h"
#include "app/LoginItem.h"
#include "base/Dispatch.h"
#include "model/DeviceStore.h"
#include "ui/MainWindow.h"
#include "ui/PlainText.h"
#include "ui/QtClock.h"
#include "ui/QtListenAudio.h"
#include "ui/QtSettings.h"
#include "ui/QtTalkAudio.h"
#include "window/Shell.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace kestrin::app {

namespace {

int g_signalSocket[2] = {-1, -1};

// The program's own icon for its windows and the tray, from the PNG sizes compiled in (Qt reads
// SVG only through a plugin that is not installed with it).
QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QString(":/icons/%1x%1/kestrin.png").arg(size), QSize(size, size));
    }
    return icon;
}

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
        // Not quit(): Qt 6 first asks the windows to close, and the main window declines while
        // door stations keep the program running.
        QApplication::exit(0);
    });
    struct sigaction action {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// One instance per user: two would double the doorbell listeners and overwrite each other's
// device list. The socket lives in the user's runtime folder.
QString instanceAddress()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString folder = runtime.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(runtime);
    return folder + "/kestrin-" + QString::number(::getuid()) + ".instance";
}

// True when another instance took the message; a plain launch asks it to show its window.
bool handedToRunningInstance(bool background)
{
    QLocalSocket socket;
    socket.connectToServer(instanceAddress());
    if (!socket.waitForConnected(1000)) return false;
    socket.write(background ? "background\n" : "show\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

// Start at login as the desktop's autostart entry for this program.
class AutostartEntry final : public window::StartAtLogin
{
public:
    bool isEnabled() const override { return LoginItem::isEnabled(); }
    std::optional<Failure> set(bool enabled) override
    {
        return LoginItem::set(enabled, LoginItem::currentProgram());
    }
};

void fillTrayMenu(QMenu* menu, ui::MainWindow& window)
{
    menu->clear();
    window.fillMenu(menu, window.viewer().trayMenu());
}

} // namespace

int runWindowedApplication(int& argc, char** argv)
{
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--background") background = true;
    }
    QApplication application(argc, argv);
    // Qt has taken its own options (-platform, …) out of argv by now.
    for (const auto& option : unknownOptions(std::vector<std::string>(argv, argv + argc))) {
        std::fprintf(stderr, "Ignoring unknown option %s; see kestrin --help\n", option.c_str());
    }
    QApplication::setApplicationName("Kestrin");
    QApplication::setApplicationVersion(QString::fromStdString(programVersion()));
    QApplication::setOrganizationName("Kestrin");
    // Desktops match windows to the installed application entry by this name.
    QApplication::setDesktopFileName("local.kestrin.app");
    QApplication::setWindowIcon(applicationIcon());
    if (handedToRunningInstance(background)) return 0;
    QLocalServer instance;
    QLocalServer::removeServer(instanceAddress()); // left by an instance that crashed
    instance.setSocketOptions(QLocalServer::UserAccessOption);
    instance.listen(instanceAddress());
    // Closing the window decides by itself whether the program keeps running.
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals(application);
    LoginItem::refreshIfEnabled(LoginItem::currentProgram());

    // Core objects hop to the main thread through Dispatch; here that is the Qt event loop.
    Dispatch::setMainExecutor([](Task task) {
        QMetaObject::invokeMethod(
            qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
    });

    int status = 0;
    {
        ui::QtSettings settings;
        AutostartEntry autostart;
        ui::MainWindow window(window::ViewerServices{
            window::workerPool(), ui::qtClock(), settings, model::DeviceStore::shared(),
            window::realDevices(), autostart, [] { return std::make_shared<ui::QtTalkAudio>(); },
            streaming::rtspStreamFactory(), window::devicePTZMover(),
            std::make_shared<ui::QtListenAudio>()});

        QObject::connect(&instance, &QLocalServer::newConnection, &window, [&instance, &window] {
            while (QLocalSocket* peer = instance.nextPendingConnection()) {
                QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                QObject::connect(peer, &QLocalSocket::readyRead, &window, [peer, &window] {
                    if (peer->readAll().startsWith("show")) window.bringToFront();
                });
            }
        });

        QSystemTrayIcon tray(QApplication::windowIcon());
        tray.setToolTip("Kestrin");
        QMenu trayMenu;
        QObject::connect(&trayMenu, &QMenu::aboutToShow, &window,
                         [&trayMenu, &window] { fillTrayMenu(&trayMenu, window); });
        fillTrayMenu(&trayMenu, window);
        tray.setContextMenu(&trayMenu);
        QObject::connect(&tray, &QSystemTrayIcon::activated, &window,
                         [&window](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) window.bringToFront();
                         });
        tray.show();
        // A ring also reaches a desktop that shows notifications, for a user in another window.
        window.viewer().setNotifier([&tray](const std::string& title, const std::string& body) {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                tray.showMessage(ui::qt(title), ui::qt(body), QSystemTrayIcon::Information, 40'000);
            }
        });
        // Camera events: a click on the notification shows the camera it named.
        QObject::connect(&tray, &QSystemTrayIcon::messageClicked, &window,
                         [&window] { window.viewer().notificationClicked(); });
        // The microphone is closed while the event loop still runs: a sound stream left to the
        // process's end aborts inside the sound library.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &window,
                         [&window] { window.viewer().quitting(); });

        if (!background) {
            window.show();
            window.viewer().devices().windowReady();
        }
        status = QApplication::exec();
        window.viewer().setNotifier({});
    }
    Dispatch::setMainExecutor({});
    return status;
}

} // namespace kestrin::app
