#include "app/AppDelegate.h"

#include "app/LoginItem.h"
#include "base/Dispatch.h"
#include "model/DeviceStore.h"
#include "ui/MainWindow.h"
#include "ui/Symbols.h"
#include "window/Shell.h"

#include <QApplication>
#include <QDir>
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
#include <string_view>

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

void toggleStartAtLogin(ui::MainWindow& window)
{
    const bool enabled = LoginItem::isEnabled();
    if (const auto error = LoginItem::set(!enabled, LoginItem::currentProgram())) {
        QMessageBox box(QMessageBox::Warning, "Kestrin", window::kLoginToggleFailed,
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.setInformativeText(QString::fromStdString(error->message));
        box.exec();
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
    auto* box = new QMessageBox(&window);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle("Kestrin");
    box->setText(QString::fromStdString(offer->message));
    box->setInformativeText(QString::fromStdString(offer->informative));
    QPushButton* accept = box->addButton(window::kLoginOfferAccept, QMessageBox::AcceptRole);
    box->addButton(window::kLoginOfferDecline, QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, &window, [&window, box, accept] {
        if (box->clickedButton() != accept) return;
        // The user chose it: a failure must not pass as success.
        if (const auto error = LoginItem::write(LoginItem::currentProgram())) {
            QMessageBox failed(QMessageBox::Warning, "Kestrin", window::kLoginToggleFailed,
                               QMessageBox::Ok, &window);
            failed.setTextFormat(Qt::PlainText);
            failed.setInformativeText(QString::fromStdString(error->message));
            failed.exec();
        }
        window.rebuildMenus();
    });
    box->open();
}

void fillTrayMenu(QMenu* menu, ui::MainWindow& window)
{
    menu->clear();
    const auto items =
        window::trayMenu(model::DeviceStore::shared().devices(), LoginItem::isEnabled());
    for (const window::MenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QString title = QString::fromStdString(item.title);
        title.replace("&", "&&");
        QAction* action = menu->addAction(title);
        action->setCheckable(item.checkable);
        action->setChecked(item.checked);
        if (!item.tooltip.empty()) action->setToolTip(QString::fromStdString(item.tooltip));
        if (item.command == window::Command::openDoor) {
            action->setIcon(ui::symbol("lock.open.fill", Qt::black));
        }
        QObject::connect(action, &QAction::triggered, &window, [&window, item] {
            switch (item.command) {
            case window::Command::toggleStartAtLogin:
                toggleStartAtLogin(window);
                break;
            case window::Command::quit:
                QApplication::exit(0);
                break;
            case window::Command::openDoor:
                // The confirmation is shown on the window.
                window.bringToFront();
                window.perform(item);
                break;
            default:
                window.perform(item);
                break;
            }
        });
    }
}

} // namespace

int runWindowedApplication(int& argc, char** argv)
{
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--background") background = true;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kestrin");
    QApplication::setOrganizationName("Kestrin");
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

        QSystemTrayIcon tray(ui::symbol("camera.fill", QColor(40, 40, 40)));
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

        if (!background) {
            window.show();
            window.scanOnFirstLaunch();
        }
        status = QApplication::exec();
    }
    Dispatch::setMainExecutor({});
    return status;
}

} // namespace kestrin::app
