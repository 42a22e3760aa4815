#include "app/AppDelegate.h"

#include "base/Dispatch.h"

#include <QApplication>
#include <QMainWindow>
#include <QMetaObject>

namespace kestrin::app {

int runWindowedApplication(int& argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kestrin");
    QApplication::setOrganizationName("Kestrin");

    // Core objects hop to the main thread through Dispatch; here that is the Qt event loop.
    Dispatch::setMainExecutor([](Task task) {
        QMetaObject::invokeMethod(
            qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
    });

    QMainWindow window;
    window.setWindowTitle("Kestrin");
    window.resize(1100, 700);
    window.show();

    const int status = QApplication::exec();
    Dispatch::setMainExecutor({});
    return status;
}

} // namespace kestrin::app
