/*
 * Builds a heap-allocated box that deletes itself on closing, so a caller that keeps the pointer
 * longer needs a guarded one such as QPointer.
 */
#include "ui/PlainText.h"

#include <QMessageBox>

namespace kestrin::ui {

QMessageBox* alertBox(QWidget* parent, const window::Alert& alert)
{
    auto* box = new QMessageBox(parent);
    if (parent != nullptr) box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle("Kestrin");
    box->setText(qt(alert.message));
    box->setInformativeText(qt(alert.informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace kestrin::ui
