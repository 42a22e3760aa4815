#include "app/AppDelegate.h"

#include "app/Entry.h"
#include "app/LoginItem.h"
#include "base/Dispatch.h"
#include "model/DeviceStore.h"
#include "ui/MainWindow.h"
#include "ui/PlainText.h"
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

void showLoginFailure(QWidget* parent, const Failure& error)
{
    QMessageBox* box = ui::alertBox(parent, {window::kLoginToggleFailed, error.message});
    box->setIcon(QMessageBox::Warning);
    box->open();
}

void toggleStartAtLogin(ui::MainWindow& window)
{
    const bool enabled = LoginItem::isEnabled();
    if (const auto error = LoginItem::set(!enabled, LoginItem::currentProgram())) {
        showLoginFailure(window.isVisible() ? &window : nullptr, *error);
    }
    window.rebuildMenus();
}

void offerStartAtLogin(ui::MainWindow& window)
{
    QSettings settings;
    const auto offer =
        window::loginOffer(LoginItem::isEnabled(), settings.value("offeredLogin").toBool());
    if (!offer || !window.isVisible()) return;
    // Set before the answer: the offer is made once, whatever the answer.
    settings.setValue("offeredLogin", true);
    QMessageBox* box = ui::alertBox(&window, *offer);
    QPushButton* accept = box->addButton(window::kLoginOfferAccept, QMessageBox::AcceptRole);
    box->addButton(window::kLoginOfferDecline, QMessageBox::RejectRole);
    QObject::connect(box, &QMessageBox::finished, &window, [&window, box, accept] {
        if (box->clickedButton() != accept) return;
        // The user chose it: a failure must not pass as success.
        if (const auto error = LoginItem::write(LoginItem::currentProgram())) {
            showLoginFailure(&window, *error);
        }
        window.rebuildMenus();
    });
    box->open();
}

void fillTrayMenu(QMenu* menu, ui::MainWindow& window)
{
    menu->clear();
    window.fillMenu(menu, window::trayMenu(model::DeviceStore::shared().devices(),
                                           LoginItem::isEnabled()));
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
        ui::MainWindow window(model::DeviceStore::shared());
        window.startsAtLogin = [] { return LoginItem::isEnabled(); };
        window.model().hooks.toggleStartAtLogin = [&window] { toggleStartAtLogin(window); };
        window.model().hooks.offerStartAtLogin = [&window] {
            QTimer::singleShot(0, &window, [&window] { offerStartAtLogin(window); });
        };
        window.rebuildMenus();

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
        window.calls().setNotifier([&tray](const std::string& title, const std::string& body) {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                tray.showMessage(ui::qt(title), ui::qt(body), QSystemTrayIcon::Information, 40'000);
            }
        });
        // The microphone is closed while the event loop still runs: a sound stream left to the
        // process's end aborts inside the sound library.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &window,
                         [&window] { window.calls().hangUp(); });

        if (!background) {
            window.show();
            window.scanOnFirstLaunch();
        }
        status = QApplication::exec();
        window.calls().setNotifier({});
    }
    Dispatch::setMainExecutor({});
    return status;
}

} // namespace kestrin::app
