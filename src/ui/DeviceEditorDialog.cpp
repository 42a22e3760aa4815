#include "ui/DeviceEditorDialog.h"

#include "base/Cancellation.h"
#include "base/Dispatch.h"
#include "ui/PlainText.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrin::ui {

namespace {

std::string plain(const QLineEdit* field)
{
    return field->text().toStdString();
}

QLabel* helpLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

DeviceEditorDialog::DeviceEditorDialog(model::Device device, std::string password, bool isNew,
                                       std::optional<std::string> notice, QWidget* parent,
                                       window::EditorServices services)
    : QDialog(parent), m_model(std::move(device), std::move(password), isNew, std::move(notice)),
      m_services(std::move(services))
{
    setWindowTitle(qt(m_model.title()));
    setWindowModality(Qt::WindowModal);
    resize(560, 420);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(16);

    m_notice = new QLabel(this);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setStyleSheet("color: #d97706;");
    m_notice->setAccessibleDescription("Notice");
    if (m_model.notice()) m_notice->setText(qt(*m_model.notice()));
    m_notice->setVisible(m_model.notice().has_value());
    stack->addWidget(m_notice);

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(10);
    grid->setHorizontalSpacing(8);
    int row = 0;
    const auto addRow = [&](const char* label, QWidget* content) {
        auto* title = new QLabel(label, this);
        title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        title->setBuddy(content);
        grid->addWidget(title, row, 0);
        grid->addWidget(content, row, 1);
        ++row;
        return title;
    };
    const auto field = [&](const char* name, const char* placeholder) {
        auto* edit = new QLineEdit(this);
        edit->setAccessibleName(name);
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    const auto withHelp = [&](QLineEdit* edit, const char* help) {
        auto* box = new QWidget(this);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        edit->setFixedWidth(70);
        layout->addWidget(edit);
        layout->addWidget(helpLabel(help, box), 1);
        return box;
    };

    m_name = field("Name", "e.g. Home recorder, Front door");
    m_name->setMinimumWidth(320);
    addRow("Name:", m_name);
    m_brand = new QComboBox(this);
    m_brand->setAccessibleName("Brand");
    for (const model::Brand brand : model::kAllBrands) {
        m_brand->addItem(qt(std::string(model::displayName(brand))), static_cast<int>(brand));
    }
    addRow("Brand:", m_brand);
    m_host = field("Address", "192.168.1.108  or  mycamera.dyndns.org");
    m_host->setMinimumWidth(320);
    addRow("Address:", m_host);
    m_rtspPort = field("RTSP port", "554");
    addRow("RTSP port:",
           withHelp(m_rtspPort,
                    "Usually 554. If you watch from outside, the port forwarded on your router."));
    m_httpPort = field("Web port", "80");
    QWidget* webPort = withHelp(
        m_httpPort, "The device's web (HTTP) port, usually 80. Used to read the camera list.");
    m_webPortRow[0] = addRow("Web port:", webPort);
    m_webPortRow[1] = webPort;
    m_user = field("Username", "admin");
    m_user->setMinimumWidth(320);
    addRow("Username:", m_user);
    m_password = field("Password", "");
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumWidth(320);
    addRow("Password:", m_password);
    grid->addWidget(helpLabel("\U0001F512 Saved only on this computer, in your desktop's keyring "
                              "(its secure password storage). The desktop may ask you to unlock "
                              "the keyring.",
                              this),
                    row++, 1);
    m_channels = field("Channels", "1");
    addRow("Channels:",
           withHelp(m_channels, "1 for a camera; 4, 8, 16\u2026 for a recorder (NVR/DVR)."));
    m_path = field("Stream path", "/live/ch{ch}/{stream}");
    m_path->setMinimumWidth(320);
    m_pathRow[0] = addRow("Stream path:", m_path);
    m_pathRow[1] = m_path;
    stack->addLayout(grid);

    m_result = new QLabel(this);
    m_result->setTextFormat(Qt::PlainText);
    m_result->setWordWrap(true);
    m_result->setAccessibleDescription("Result");
    m_result->hide();
    stack->addWidget(m_result);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_test = new QPushButton("Test Connection", this);
    m_test->setAutoDefault(false);
    m_spinner = new QProgressBar(this);
    m_spinner->setRange(0, 0);
    m_spinner->setFixedWidth(60);
    m_spinner->setTextVisible(false);
    m_spinner->setAccessibleName("Working");
    m_spinner->hide();
    m_cancel = new QPushButton("Cancel", this);
    m_cancel->setAutoDefault(false);
    m_save = new QPushButton("Save", this);
    m_save->setDefault(true);
    buttons->addWidget(m_test);
    buttons->addWidget(m_spinner);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    stack->addLayout(buttons);

    connect(m_test, &QPushButton::clicked, this, [this] { test(); });
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_brand, &QComboBox::currentIndexChanged, this, [this] { updateVisibility(); });

    showFields(m_model.initialFields());
    updateVisibility();
    if (m_model.passwordFirst()) {
        m_password->setFocus();
    } else {
        m_name->setFocus();
    }
}

DeviceEditorDialog::~DeviceEditorDialog()
{
    if (m_work) m_work->cancel();
    *m_self = nullptr;
}

window::EditorFields DeviceEditorDialog::fields() const
{
    window::EditorFields fields;
    fields.name = plain(m_name);
    fields.host = plain(m_host);
    fields.rtspPort = plain(m_rtspPort);
    fields.httpPort = plain(m_httpPort);
    fields.user = plain(m_user);
    fields.password = plain(m_password);
    fields.channels = plain(m_channels);
    fields.path = plain(m_path);
    const int index = std::max(0, m_brand->currentIndex());
    fields.brand = static_cast<model::Brand>(m_brand->itemData(index).toInt());
    return fields;
}

void DeviceEditorDialog::showFields(const window::EditorFields& fields)
{
    m_name->setText(qt(fields.name));
    m_host->setText(qt(fields.host));
    m_rtspPort->setText(qt(fields.rtspPort));
    m_httpPort->setText(qt(fields.httpPort));
    m_user->setText(qt(fields.user));
    m_password->setText(qt(fields.password));
    m_channels->setText(qt(fields.channels));
    m_path->setText(qt(fields.path));
    const int index = m_brand->findData(static_cast<int>(fields.brand));
    m_brand->setCurrentIndex(index < 0 ? 0 : index);
}

void DeviceEditorDialog::updateVisibility()
{
    const window::EditorFields now = fields();
    const window::EditorRows rows = m_model.rows(now.brand, now.channels);
    for (QWidget* widget : m_webPortRow)
        widget->setVisible(rows.webPort);
    for (QWidget* widget : m_pathRow)
        widget->setVisible(rows.path);
    m_channels->setEnabled(rows.channelsEnabled);
    m_channels->setText(qt(rows.channels));
    m_path->setToolTip(qt(rows.pathTooltip).toHtmlEscaped());
    adjustSize();
}

void DeviceEditorDialog::setBusy(bool busy)
{
    m_test->setEnabled(!busy);
    m_save->setEnabled(!busy);
    m_brand->setEnabled(!busy);
    m_spinner->setVisible(busy);
}

void DeviceEditorDialog::showResult(const std::string& text, Tone tone)
{
    m_result->setText(qt(text));
    switch (tone) {
    case Tone::progress:
        m_result->setStyleSheet("");
        m_result->setForegroundRole(QPalette::PlaceholderText);
        break;
    case Tone::success:
        m_result->setStyleSheet("color: #15803d;");
        break;
    case Tone::failure:
        m_result->setStyleSheet("color: #dc2626;");
        break;
    }
    m_result->show();
    adjustSize();
}

void DeviceEditorDialog::test()
{
    window::EditorFields tested = fields();
    const auto collected = m_model.collect(tested);
    showFields(tested);
    if (!collected.device) {
        showResult(collected.problem, Tone::failure);
        return;
    }
    setBusy(true);
    showResult("Connecting to " + collected.device->host + "\u2026", Tone::progress);
    const std::uint64_t generation = m_model.beginWork();
    std::weak_ptr<DeviceEditorDialog*> self = m_self;
    Dispatch::background(Priority::userInitiated, [self, generation, tested,
                                                   device = *collected.device,
                                                   services = servicesForNewWork()] {
        window::EditorOutcome outcome =
            window::DeviceEditorModel::test(device, tested.password, services);
        Dispatch::main([self, generation, tested, outcome = std::move(outcome)] {
            auto dialog = self.lock();
            if (!dialog || !*dialog || !(*dialog)->m_model.isCurrent(generation)) return;
            DeviceEditorDialog* editor = *dialog;
            if (const auto count = editor->m_model.mergeTest(outcome, tested, editor->fields())) {
                editor->m_channels->setText(QString::number(*count));
            }
            editor->setBusy(false);
            editor->showResult(outcome.text, outcome.success ? Tone::success : Tone::failure);
        });
    });
}

void DeviceEditorDialog::save()
{
    window::EditorFields form = fields();
    const auto collected = m_model.collect(form);
    showFields(form);
    if (!collected.device) {
        showResult(collected.problem, Tone::failure);
        return;
    }
    const auto reading = m_model.readingBeforeSave(*collected.device, form.password);
    if (reading == window::DeviceEditorModel::Reading::none) {
        finishSave(*collected.device, form.password);
        return;
    }
    setBusy(true);
    showResult(window::DeviceEditorModel::readingText(reading), Tone::progress);
    const std::uint64_t generation = m_model.beginWork();
    std::weak_ptr<DeviceEditorDialog*> self = m_self;
    Dispatch::background(
        Priority::userInitiated, [self, generation, reading, device = *collected.device,
                                  password = form.password, services = servicesForNewWork()] {
            window::EditorOutcome outcome =
                window::DeviceEditorModel::readBeforeSave(reading, device, password, services);
            Dispatch::main([self, generation, password, outcome = std::move(outcome)] {
                // A save the user cancelled, or whose form closed, stores nothing.
                auto dialog = self.lock();
                if (!dialog || !*dialog || !(*dialog)->m_model.isCurrent(generation)) return;
                DeviceEditorDialog* editor = *dialog;
                editor->setBusy(false);
                if (!outcome.success) {
                    editor->showResult(outcome.text, Tone::failure);
                    return;
                }
                editor->finishSave(outcome.device, password);
            });
        });
}

void DeviceEditorDialog::finishSave(const model::Device& device, const std::string& password)
{
    m_model.cancel();
    const SaveHandler handler = onSave;
    accept();
    if (handler) handler(device, password);
}

window::EditorServices DeviceEditorDialog::servicesForNewWork()
{
    if (m_work) m_work->cancel();
    m_work = std::make_shared<Cancellation>();
    window::EditorServices services = m_services;
    services.cancellation = m_work;
    return services;
}

void DeviceEditorDialog::reject()
{
    if (m_work) m_work->cancel();
    m_model.cancel();
    QDialog::reject();
}

} // namespace kestrin::ui
