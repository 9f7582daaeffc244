#pragma once

// The panel under the tray icon, bound to the model: header with the status dot and
// text, the permissions box while a permission is missing, the QR code and typed code
// with "Copy Link" and "Reset Pairing", the unlock setting, "Open at login" and
// "Quit". It keeps no state of its own: every change of the model redraws what
// depends on it, and every control calls the model. Main thread only.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "Quorvel_Companion/companion_model.h"
#include "Quorvel_Companion/ui/panel_widgets.h"
#include "Quorvel_Companion/ui/permission_row.h"

namespace quorvel {

class MenuView final : public QWidget {
public:
    static constexpr int panelWidth = 320;

    // `onQuit` ends the application.
    MenuView(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder,
             std::function<void()> onQuit, QWidget* parent = nullptr);
    ~MenuView() override;

    // The parts tests and the tray look at.
    StatusDot* statusDot() const { return dot_; }
    LineLimitedLabel* statusLabel() const { return status_; }
    QWidget* permissionsBox() const { return permissions_; }
    PermissionRow* screenRecordingRow() const { return screenRow_; }
    PermissionRow* accessibilityRow() const { return accessibilityRow_; }
    QrView* qrView() const { return qr_; }
    QLabel* codeLabel() const { return code_; }
    QLabel* permissionHelp() const { return help_; }
    QLabel* unlockExplanation() const { return unlockExplanation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh(CompanionModel::Property property);
    void refreshAll();
    void showHelp(const std::optional<std::string>& text);

    std::shared_ptr<CompanionModel> model_;
    std::shared_ptr<QrEncoder> qrEncoder_;
    int observer_ = 0;

    StatusDot* dot_;
    LineLimitedLabel* status_;
    RoundedBox* permissions_;
    PermissionRow* screenRow_;
    PermissionRow* accessibilityRow_;
    QLabel* help_;
    QrView* qr_;
    QLabel* code_;
    QCheckBox* unlock_;
    QLabel* unlockExplanation_;
    QCheckBox* login_;
};

}  // namespace quorvel
