#pragma once

// The question asked before a new pairing secret cuts off every paired phone, from the
// panel's "Reset Pairing" button and the tray menu's: "Reset pairing? Every paired phone
// will have to pair again." Cancel is the default, so Return and Escape (and closing the
// dialog) change nothing. Main thread only.

#include <QMessageBox>
#include <QWidget>
#include <memory>

namespace quorvel::ResetConfirmation {

inline constexpr const char* question = "Reset pairing? Every paired phone will have to pair again.";

// The dialog, not yet shown; its Reset Pairing button carries the object name "reset".
std::unique_ptr<QMessageBox> make(QWidget* parent);

// Asks and waits for the answer (a modal dialog); true when the user chose Reset Pairing.
bool ask(QWidget* parent);

}  // namespace quorvel::ResetConfirmation
