#pragma once

// One line of the permissions box: the icon, the title over its detail, and, only
// while not granted, a small "Allow" button that runs the action.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "Quorvel_Companion/ui/panel_widgets.h"

namespace quorvel {

class PermissionRow final : public QWidget {
public:
    PermissionRow(const QString& title, const QString& detail, std::function<void()> action,
                  QWidget* parent = nullptr);
    void setGranted(bool granted);
    bool granted() const { return icon_->granted(); }
    QPushButton* allowButton() const { return allow_; }

private:
    PermissionIcon* icon_;
    QPushButton* allow_;
    std::function<void()> action_;
};

}  // namespace quorvel
