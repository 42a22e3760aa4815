/*
 * Builds the prompt from ready-made texts and couples its Save button to the name field. Typing
 * runs the text through window::viewName, whose answer switches Save on or off. The buttons end
 * the dialog through accept and reject, and the caller then fetches the raw text with typedName.
 */
#include "ui/SaveViewDialog.h"

#include "ui/PlainText.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrin::ui {

SaveViewDialog::SaveViewDialog(const window::SaveViewPrompt& prompt, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Kestrin");
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* heading = new QLabel(qt(prompt.message), this);
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    auto* informative = new QLabel(qt(prompt.informative), this);
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);

    m_name = new QLineEdit(this);
    m_name->setPlaceholderText(qt(prompt.placeholder));
    m_name->setAccessibleName("View name");
    m_name->setMinimumWidth(260);

    auto* buttons = new QDialogButtonBox(this);
    // The order of the labels matters: the first becomes the accepting button, the second the
    // rejecting one, so the prompt must carry at least two.
    QPushButton* save = buttons->addButton(qt(prompt.buttons.at(0)), QDialogButtonBox::AcceptRole);
    buttons->addButton(qt(prompt.buttons.at(1)), QDialogButtonBox::RejectRole);
    save->setDefault(true);
    // The field starts empty without sending textChanged, so the first state has to be set by
    // hand.
    save->setEnabled(false);
    connect(m_name, &QLineEdit::textChanged, save, [save](const QString& text) {
        save->setEnabled(window::viewName(text.toStdString()).has_value());
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(informative);
    layout->addSpacing(4);
    layout->addWidget(m_name);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    // Keeps the dialog at the size its contents ask for, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    informative->setMaximumWidth(420);
    m_name->setFocus();
}

std::string SaveViewDialog::typedName() const
{
    return m_name->text().toStdString();
}

} // namespace kestrin::ui
