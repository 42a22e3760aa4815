#pragma once

#include "window/DeviceEditor.h"

#include <QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kestrin::ui {

// The form in which the user adds or edits a device, window-modal on the main window. It
// stores nothing itself: a successful save hands device and password to `onSave`.
class DeviceEditorDialog final : public QDialog
{
public:
    using SaveHandler = std::function<void(const model::Device&, const std::string& password)>;

    DeviceEditorDialog(model::Device device, std::string password, bool isNew,
                       std::optional<std::string> notice, QWidget* parent,
                       window::EditorServices services = window::EditorServices::real());
    ~DeviceEditorDialog() override;

    SaveHandler onSave;

    void reject() override;

private:
    enum class Tone { progress, success, failure };

    window::EditorFields fields() const;
    void showFields(const window::EditorFields& fields);
    void updateVisibility();
    void test();
    void save();
    void finishSave(const model::Device& device, const std::string& password);
    void setBusy(bool busy);
    void showResult(const std::string& text, Tone tone);

    window::DeviceEditorModel m_model;
    window::EditorServices m_services;
    // Stops the running test or reading when the user cancels or the form closes.
    std::shared_ptr<Cancellation> m_work;
    window::EditorServices servicesForNewWork();
    // Late answers of background work find the dialog through this.
    std::shared_ptr<DeviceEditorDialog*> m_self = std::make_shared<DeviceEditorDialog*>(this);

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
    QWidget* m_webPortRow[2] = {nullptr, nullptr};
    QWidget* m_pathRow[2] = {nullptr, nullptr};
    QLabel* m_result = nullptr;
    QProgressBar* m_spinner = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace kestrin::ui
