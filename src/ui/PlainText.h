#pragma once

#include "window/WindowCommands.h"

#include <QString>

#include <string>

class QMessageBox;
class QWidget;

namespace kestrin::ui {

// Texts from devices and from the program's logic, as Qt strings.
inline QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Device names reach menus; a "&" in them must show as itself, not mark a mnemonic.
inline QString actionText(const std::string& text)
{
    return qt(text).replace("&", "&&");
}

// An alert shown as plain text (device texts are never read as HTML), window-modal on `parent`
// (free-standing without one) and deleted once closed. The caller adds buttons and opens it.
QMessageBox* alertBox(QWidget* parent, const window::Alert& alert);

} // namespace kestrin::ui
