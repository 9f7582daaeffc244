#include "Quorvel_Companion/ui/tray_controller.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>

#include "Quorvel_Companion/ui/menu_view.h"
#include "Quorvel_Companion/ui/reset_confirmation.h"
#include "Quorvel_Companion/ui/tray_icon.h"

namespace quorvel {

QIcon TrayController::icon(bool connected) {
    return TrayIcon::make(connected, TrayIcon::colorFor(QGuiApplication::palette()));
}

TrayController::TrayController(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder,
                               std::function<void()> onQuit)
    : model_(std::move(model)), qrEncoder_(std::move(qrEncoder)), onQuit_(std::move(onQuit)) {
    panel_ = std::make_unique<MenuView>(model_, qrEncoder_, onQuit_);
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    panel_->setWindowTitle("Quorvel Companion");

    statusAction_ = menu_.addAction(QString());
    statusAction_->setEnabled(false);
    menu_.addSeparator();
    menu_.addAction("Show Pairing Code\u2026", this, [this] { togglePanel(); });
    menu_.addAction("Copy Link", this, [this] { model_->copyLink(); });
    menu_.addAction("Reset Pairing", this, [this] {
        if (ResetConfirmation::ask(nullptr)) model_->resetPairing();
    });
    menu_.addSeparator();
    loginAction_ = menu_.addAction("Open at login");
    loginAction_->setCheckable(true);
    connect(loginAction_, &QAction::triggered, this, [this](bool on) { model_->setOpensAtLogin(on); });
    menu_.addSeparator();
    menu_.addAction("Quit", this, [this] {
        if (onQuit_) onQuit_();
    });
    tray_.setContextMenu(&menu_);

    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    observer_ = model_->addObserver([this](CompanionModel::Property) { refresh(); });
    tray_.setIcon(icon(false));
    refresh();
    // A switch between light and dark themes changes the palette: draw the icon anew.
    qApp->installEventFilter(this);
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) tray_.setIcon(icon(connected_));
    return QObject::eventFilter(watched, event);
}

TrayController::~TrayController() {
    qApp->removeEventFilter(this);
    model_->removeObserver(observer_);
    tray_.hide();
}

void TrayController::show() {
    tray_.show();
}

void TrayController::refresh() {
    bool connected = std::holds_alternative<ServerConnected>(model_->status());
    if (connected != connected_) {
        connected_ = connected;
        tray_.setIcon(icon(connected));
    }
    QString text = QString::fromStdString(model_->statusText());
    statusAction_->setText(text);
    tray_.setToolTip("Quorvel Companion \u2014 " + text);
    loginAction_->setChecked(model_->opensAtLogin());
}

void TrayController::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    panel_->adjustSize();
    placePanel();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void TrayController::placePanel() {
    QRect anchor = tray_.geometry();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QSize size = panel_->sizeHint();
    QPoint at;
    if (anchor.isValid()) {
        // Under the icon when the tray is at the top, above it when at the bottom.
        int x = anchor.center().x() - size.width() / 2;
        int y =
            anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - 4 - size.height();
        at = {x, y};
    } else {
        at = {area.right() - size.width() - 8, area.top() + 8};
    }
    // The inner max keeps the upper bound from falling below the lower, which std::clamp forbids,
    // when the panel is wider than the screen. With an area of 0 to 1919, a width of 360 and an
    // icon centred at 1900, x goes from 1720 to 1559.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    panel_->move(at);
}

}  // namespace quorvel
