#pragma once

#include <QColor>
#include <QIcon>

#include <functional>

class QPalette;
class QWidget;

namespace kestrin::ui {

// The small line-art symbols of the window's buttons and rows, drawn here so that the program
// looks the same whatever icon theme the desktop has (or none, as on a bare X server). They are
// drawn at whatever size is asked for, so a toolbar's larger icons stay sharp. `name` is one of:
// "mic.fill", "mic.slash.fill", "phone.fill", "phone.down.fill", "xmark", "lock.open.fill",
// "camera.fill", "clock.arrow.circlepath",
// "arrow.up.and.down.and.arrow.left.and.right", "chevron.up", "chevron.down", "chevron.left",
// "chevron.right", "plus.magnifyingglass", "minus.magnifyingglass", "play.fill", "pause.fill",
// "gobackward.30", "goforward.30", the toolbar's "plus", "antenna.radiowaves.left.and.right",
// "qrcode", "rectangle.3.offgrid", "xmark.rectangle", and the device tree's "video" (a camera)
// and "server.rack" (a recorder). Unknown names are blank. A valid `selected` colour is used
// where the icon is drawn on a selection (a selected tree row); disabled icons are faded.
QIcon symbol(const QString& name, const QColor& colour = Qt::white,
             const QColor& selected = QColor());

// Calls `paint` with `widget`'s palette now and again after each change of it (the desktop
// switching between a light and a dark style), so that symbols drawn in the palette's colours
// stay legible. The watch ends with the widget. Main thread.
void followPalette(QWidget* widget, std::function<void(const QPalette&)> paint);

} // namespace kestrin::ui
