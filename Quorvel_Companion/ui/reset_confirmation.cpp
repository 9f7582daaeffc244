#include "Quorvel_Companion/ui/reset_confirmation.h"

#include <QPushButton>

namespace quorvel::ResetConfirmation {

std::unique_ptr<QMessageBox> make(QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle("Quorvel Companion");
    box->setIcon(QMessageBox::Warning);
    box->setText(question);
    QPushButton* reset = box->addButton("Reset Pairing", QMessageBox::DestructiveRole);
    reset->setObjectName("reset");
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

bool ask(QWidget* parent) {
    auto box = make(parent);
    box->exec();
    return box->clickedButton() && box->clickedButton()->objectName() == "reset";
}

}  // namespace quorvel::ResetConfirmation
