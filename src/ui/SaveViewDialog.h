#pragma once

#include "window/SavedViews.h"

#include <QDialog>

#include <string>

class QLineEdit;

namespace kestrin::ui {

// The name prompt of "Save Current View…": its heading, what a view keeps, a name field with
// the keyboard focus, and Save and Cancel. Save stays off while the name is blank. Window-modal
// on `parent`, deleted once closed; the caller reads the name on `accepted`.
class SaveViewDialog final : public QDialog
{
public:
    SaveViewDialog(const window::SaveViewPrompt& prompt, QWidget* parent);

    // As typed; the window model trims it.
    std::string typedName() const;

private:
    QLineEdit* m_name = nullptr;
};

} // namespace kestrin::ui
