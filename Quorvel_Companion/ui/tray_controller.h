#pragma once

// The tray icon and its panel. The icon shows a phone, and a phone with waves while a
// phone is connected, as symbolic icons in the desktop's text colour, drawn anew when
// the theme changes between light and dark (tray_icon.h). A click opens the panel as a frameless popup under
// the icon (a second click, or a click elsewhere, closes it); the right-click menu offers the same actions
// for desktops whose trays show only menus. When the tray host goes away and comes back, Qt docks the icon
// again. Main thread only.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "Quorvel_Companion/companion_model.h"
#include "platform/qr_encoder.h"

namespace quorvel {

class MenuView;

class TrayController final : public QObject {
public:
    TrayController(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder,
                   std::function<void()> onQuit);
    ~TrayController() override;

    // Shows the icon.
    void show();
    // Opens the panel under the icon (or at the top right of the screen when the tray
    // gives no position), or closes it when it is open.
    void togglePanel();

    QSystemTrayIcon* trayIcon() { return &tray_; }
    MenuView* panel() const { return panel_.get(); }
    // Whether the icon shows the connected phone.
    bool showsConnected() const { return connected_; }

    // The icon in the application palette's text colour (see tray_icon.h).
    static QIcon icon(bool connected);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void placePanel();

    std::shared_ptr<CompanionModel> model_;
    std::shared_ptr<QrEncoder> qrEncoder_;
    std::function<void()> onQuit_;
    QSystemTrayIcon tray_;
    QMenu menu_;
    QAction* statusAction_ = nullptr;
    QAction* loginAction_ = nullptr;
    std::unique_ptr<MenuView> panel_;
    int observer_ = 0;
    bool connected_ = false;
};

}  // namespace quorvel
