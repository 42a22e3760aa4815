#pragma once

#include <QColor>
#include <QIcon>

namespace kestrin::ui {

// The small line-art symbols of the window's buttons, drawn here so that the program looks the
// same whatever icon theme the desktop has (or none, as on a bare X server). `name` is one of:
// "mic.fill", "mic.slash.fill", "phone.fill", "phone.down.fill", "xmark", "lock.open.fill",
// "camera.fill", "clock.arrow.circlepath",
// "arrow.up.and.down.and.arrow.left.and.right", "chevron.up", "chevron.down", "chevron.left",
// "chevron.right", "plus.magnifyingglass", "minus.magnifyingglass", "play.fill", "pause.fill",
// "gobackward.30", "goforward.30". Unknown names are blank.
QIcon symbol(const QString& name, const QColor& colour = Qt::white);

} // namespace kestrin::ui
