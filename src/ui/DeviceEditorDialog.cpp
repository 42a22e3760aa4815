/*
 * Builds the device form and keeps it in step with its editor, which holds the state. A change in
 * a field sends a snapshot of the whole form to the editor; views come back through onChange and
 * are written into the widgets. Writing them fires the same change signals, so a flag keeps these
 * from going round in a circle. A view marked as saved closes the form as accepted, while
 * rejecting the form cancels the editor first.
 */
#include "ui/DeviceEditorDialog.h"

#include "ui/PlainText.h"

#include <QCheckBox>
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

// Gives the text as UTF-8, just as typed: nothing is trimmed or checked here, and ports and
// channel counts stay text too.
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
    // Scales whatever font the label starts with, so 10 points become 8.5 and a larger desktop
    // font keeps the proportion.
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

DeviceEditorDialog::DeviceEditorDialog(model::Device device, std::string password, bool isNew,
                                       std::optional<std::string> notice,
                                       window::Executor& executor, QWidget* parent,
                                       window::EditorServices services)
    : QDialog(parent), m_editor(std::move(device), std::move(password), isNew, std::move(notice),
                                executor, std::move(services))
{
    const window::DeviceEditorModel& model = m_editor.model();
    setWindowTitle(qt(model.title()));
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
    // The notice is filled in once here; render leaves it alone, so it stays up while the user
    // edits.
    if (model.notice()) m_notice->setText(qt(*model.notice()));
    m_notice->setVisible(model.notice().has_value());
    stack->addWidget(m_notice);

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(10);
    grid->setHorizontalSpacing(8);
    int row = 0;
    // Adds a titled line at the current grid row and moves on to the next. The title is returned
    // so that a row that comes and goes can be hidden together with its content.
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
    // Each entry carries its enum value as item data. Reading and rendering look brands up by that
    // value, so the order of the list can change without mixing them up.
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
    // Title and content are kept as a pair for render to show or hide. The content is the box
    // around field and help text, so both disappear with it.
    m_webPortRow[0] = addRow("Web port:", webPort);
    m_webPortRow[1] = webPort;
    m_user = field("Username", "admin");
    m_user->setMinimumWidth(320);
    addRow("Username:", m_user);
    m_password = field("Password", "");
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumWidth(320);
    addRow("Password:", m_password);
    // Has no title, so it bypasses addRow and must advance the row itself; column 1 lines it up
    // under the password field.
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
    // Camera events.
    m_notifyEvents = new QCheckBox("Notify me of motion and alarms", this);
    m_notifyEvents->setToolTip("A desktop notification names the camera and what it saw, at most "
                               "once a minute for each camera.");
    grid->addWidget(m_notifyEvents, row++, 1);
    connect(m_notifyEvents, &QCheckBox::toggled, this, [this] { forwardEdit(); });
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
    // Push buttons in a dialog are auto-default and would take over Return when focused. With that
    // off here and on Cancel, Return stays with Save.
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

    connect(m_test, &QPushButton::clicked, this, [this] { m_editor.test(); });
    connect(m_save, &QPushButton::clicked, this, [this] { m_editor.save(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
    // Connected only after the widgets are built. Adding the first brand to the empty box already
    // changes its current index, and a handler connected by then would have read fields that did
    // not exist yet.
    for (QLineEdit* edit :
         {m_name, m_host, m_rtspPort, m_httpPort, m_user, m_password, m_channels, m_path}) {
        connect(edit, &QLineEdit::textChanged, this, [this] { forwardEdit(); });
    }
    connect(m_brand, &QComboBox::currentIndexChanged, this, [this] { forwardEdit(); });

    // The editor had no listener until now, so its present view is rendered by hand; this is what
    // first fills the fields from the device.
    m_editor.onChange = [this](const window::EditorView& view) { render(view); };
    render(m_editor.view());
    if (model.passwordFirst()) {
        m_password->setFocus();
    } else {
        m_name->setFocus();
    }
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
    // The index is -1 when nothing is selected; this falls back to the first brand, as render does
    // for a brand missing from the list.
    const int index = std::max(0, m_brand->currentIndex());
    fields.brand = static_cast<model::Brand>(m_brand->itemData(index).toInt());
    fields.notifyEvents = m_notifyEvents->isChecked();
    return fields;
}

// Sends the whole form, whichever widget changed. Without the check, the first setText in render
// would send a mix back to the editor: the new name, say, with the old address.
void DeviceEditorDialog::forwardEdit()
{
    if (!m_rendering) m_editor.edit(fields());
}

void DeviceEditorDialog::render(const window::EditorView& view)
{
    m_rendering = true;
    const auto show = [](QLineEdit* edit, const std::string& text) {
        // Only what changed, so that the cursor stays where the user is typing.
        if (const QString value = qt(text); edit->text() != value) edit->setText(value);
    };
    const window::EditorFields& fields = view.fields;
    show(m_name, fields.name);
    show(m_host, fields.host);
    show(m_rtspPort, fields.rtspPort);
    show(m_httpPort, fields.httpPort);
    show(m_user, fields.user);
    show(m_password, fields.password);
    show(m_channels, fields.channels);
    show(m_path, fields.path);
    const int index = m_brand->findData(static_cast<int>(fields.brand));
    m_brand->setCurrentIndex(index < 0 ? 0 : index);
    m_notifyEvents->setChecked(fields.notifyEvents);

    for (QWidget* widget : m_webPortRow)
        widget->setVisible(view.webPortRow);
    for (QWidget* widget : m_pathRow)
        widget->setVisible(view.pathRow);
    m_channels->setEnabled(view.channelsEnabled);
    // Tool tips are shown as rich text when they look like it; escaping keeps characters such as <
    // in the path text literal.
    m_path->setToolTip(qt(view.pathTooltip).toHtmlEscaped());

    // Only these three are locked during work. The text fields stay editable, and Cancel stays
    // available to stop waiting.
    m_test->setEnabled(!view.busy);
    m_save->setEnabled(!view.busy);
    m_brand->setEnabled(!view.busy);
    m_spinner->setVisible(view.busy);

    if (view.status) {
        m_result->setText(qt(*view.status));
        switch (view.tone) {
        case window::EditorView::Tone::progress:
            // Removes the colour left by an earlier success or failure, which would otherwise win
            // over the palette role set next.
            m_result->setStyleSheet("");
            m_result->setForegroundRole(QPalette::PlaceholderText);
            break;
        case window::EditorView::Tone::success:
            m_result->setStyleSheet("color: #15803d;");
            break;
        case window::EditorView::Tone::failure:
            m_result->setStyleSheet("color: #dc2626;");
            break;
        }
    }
    m_result->setVisible(view.status.has_value());
    // Change signals arrive during the setter calls above, so none is still outstanding when the
    // flag drops.
    m_rendering = false;

    // Must compare before m_shown is replaced. The window is refitted on the first rendering and
    // when a row, the status or the brand changed; plain typing leaves all of these alone, so a
    // size the user dragged is kept.
    const bool rowsChanged = !m_shown || m_shown->webPortRow != view.webPortRow ||
                             m_shown->pathRow != view.pathRow || m_shown->status != view.status ||
                             m_shown->fields.brand != view.fields.brand;
    m_shown = view;
    if (rowsChanged) adjustSize();
    // Comes last, when the final view is drawn and recorded, because it closes the form.
    if (view.saved) accept();
}

// Escape and closing the window end up here as well as the Cancel button, so the editor is told in
// each case. Accepting after a save does not pass through here.
void DeviceEditorDialog::reject()
{
    m_editor.cancel();
    QDialog::reject();
}

} // namespace kestrin::ui
