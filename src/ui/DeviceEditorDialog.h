#pragma once

#include "window/DeviceEditor.h"
#include "window/Executor.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kestrin::ui {

// The form in which the user adds or edits a device, window-modal on the main window. It draws
// what its editor decides and forwards the user's gestures to it; it stores nothing itself: a
// successful save hands device and password to `onSave`.
class DeviceEditorDialog final : public QDialog
{
    // First, so that `onSave` can refer to it.
    window::DeviceEditor m_editor;

public:
    DeviceEditorDialog(model::Device device, std::string password, bool isNew,
                       std::optional<std::string> notice, window::Executor& executor,
                       QWidget* parent,
                       window::EditorServices services = window::EditorServices::real());

    // Set by the owner; called after the form has closed.
    window::DeviceEditor::SaveHandler& onSave = m_editor.onSave;

    void reject() override;

private:
    window::EditorFields fields() const;
    void render(const window::EditorView& view);
    void forwardEdit();

    // Set while the form is rendered, so that its own changes are not taken for typing.
    bool m_rendering = false;
    std::optional<window::EditorView> m_shown;

    QLabel* m_notice = nullptr;
    QLineEdit* m_name = nullptr;
    QComboBox* m_brand = nullptr;
    QLineEdit* m_host = nullptr;
    QLineEdit* m_rtspPort = nullptr;
    QLineEdit* m_httpPort = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_channels = nullptr;
    QLineEdit* m_path = nullptr;
    QCheckBox* m_notifyEvents = nullptr; // camera events
    QWidget* m_webPortRow[2] = {nullptr, nullptr};
    QWidget* m_pathRow[2] = {nullptr, nullptr};
    QLabel* m_result = nullptr;
    QProgressBar* m_spinner = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace kestrin::ui
