/*
 * Builds the companion's panel as one column of widgets and keeps it in step with a
 * CompanionModel. Clicks go straight to the model; the observer registered at the end of the
 * constructor brings back the name of a changed property, and refresh() then reads the current
 * values from the model into the widgets. The model therefore holds the state and the widgets only
 * mirror it. The observer must be registered after the widgets exist and removed before the view
 * goes, since it holds a plain pointer to it.
 */
#include "Quorvel_Companion/ui/menu_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Quorvel_Companion/ui/panel_style.h"
#include "Quorvel_Companion/ui/qr_image.h"
#include "Quorvel_Companion/ui/reset_confirmation.h"
#include "kit/pairing/pairing_code.h"

namespace quorvel {

namespace {

// Changes only the text colour, worked out once from the palette the label has at the time of the
// call.
void makeSecondary(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, PanelStyle::secondary(palette));
    label->setPalette(palette);
}

// Reads the bytes as UTF-8, so text from the model must be in that encoding.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// The widgets are held by plain pointers because their Qt parent deletes them along with the view.
MenuView::MenuView(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder,
                   std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), qrEncoder_(std::move(qrEncoder)) {
    setObjectName("menuView");
    setFixedWidth(panelWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);
    // The layout sets the panel's size from its size hint, so the panel shrinks or grows as rows
    // are hidden or shown and cannot be resized by hand.
    stack->setSizeConstraint(QLayout::SetFixedSize);

    // 1. Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    dot_ = new StatusDot(this);
    dot_->setObjectName("statusDot");
    header->addWidget(dot_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel("Quorvel Companion", this);
    title->setFont(PanelStyle::headline());
    status_ = new LineLimitedLabel(2, this);
    status_->setObjectName("statusText");
    status_->setFont(PanelStyle::callout());
    // What remains of the row after the two side margins of 16, the header spacing of 10 and 8 for
    // the dot. A fixed width gives the text a definite place to wrap.
    status_->setFixedWidth(panelWidth - 2 * 16 - 8 - 10);
    makeSecondary(status_);
    titles->addWidget(title);
    titles->addWidget(status_);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    // 2. Permissions box.
    permissions_ = new RoundedBox(this);
    permissions_->setObjectName("permissionsBox");
    // The lambda is called on the spot, so setFill() gets a finished colour: the quaternary one at
    // half its opacity, for example 0.1 becomes 0.05.
    permissions_->setFill([this] {
        QColor fill = PanelStyle::quaternary(palette());
        fill.setAlphaF(fill.alphaF() * 0.5f);
        return fill;
    }());
    auto* box = new QVBoxLayout(permissions_);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(8);
    auto* heading = new QLabel("Quorvel needs two permissions", permissions_);
    heading->setFont(PanelStyle::subheadline(QFont::DemiBold));
    box->addWidget(heading);
    // Each row's request returns optional text, which showHelp() puts under the rows; no text
    // hides the label again.
    screenRow_ = new PermissionRow(
        "Screen Recording", "To show your screen on the phone",
        [this] { showHelp(model_->requestScreenRecording()); }, permissions_);
    accessibilityRow_ = new PermissionRow(
        "Accessibility", "To move the pointer and type", [this] { showHelp(model_->requestAccessibility()); },
        permissions_);
    box->addWidget(screenRow_);
    box->addWidget(accessibilityRow_);
    help_ = new QLabel(permissions_);
    help_->setObjectName("permissionHelp");
    help_->setFont(PanelStyle::caption());
    help_->setWordWrap(true);
    // The text comes from the model, so anything in it that looks like markup is shown literally.
    help_->setTextFormat(Qt::PlainText);
    help_->hide();
    box->addWidget(help_);
    stack->addWidget(permissions_);

    // 3. Pairing.
    auto* pairing = new QVBoxLayout;
    pairing->setSpacing(10);
    qr_ = new QrView(this);
    qr_->setObjectName("qrCode");
    pairing->addWidget(qr_, 0, Qt::AlignHCenter);
    auto* scan = new QLabel("Scan with the Quorvel app, or enter this code", this);
    scan->setFont(PanelStyle::callout());
    makeSecondary(scan);
    pairing->addWidget(scan, 0, Qt::AlignHCenter);
    code_ = new QLabel(this);
    code_->setObjectName("pairingCode");
    code_->setFont(PanelStyle::monospacedBody(QFont::Medium));
    code_->setTextFormat(Qt::PlainText);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pairing->addWidget(code_, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton("Copy Link", this);
    copy->setObjectName("copyLink");
    auto* reset = new QPushButton("Reset Pairing", this);
    reset->setObjectName("resetPairing");
    QPalette destructive = reset->palette();
    destructive.setColor(QPalette::ButtonText, PanelStyle::red);
    reset->setPalette(destructive);
    for (QPushButton* b : {copy, reset}) b->setFont(PanelStyle::subheadline());
    buttons->addStretch(1);
    buttons->addWidget(copy);
    buttons->addWidget(reset);
    buttons->addStretch(1);
    pairing->addLayout(buttons);
    stack->addLayout(pairing);
    connect(copy, &QPushButton::clicked, this, [this] { model_->copyLink(); });
    // The panel may be a popup, which a click into another window closes: it goes first,
    // and the question stands on its own.
    connect(reset, &QPushButton::clicked, this, [this] {
        if (windowFlags() & Qt::Popup) hide();
        if (ResetConfirmation::ask(windowFlags() & Qt::Popup ? nullptr : this)) model_->resetPairing();
    });

    // 4. Divider.
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    stack->addWidget(line);

    // 5. Unlock setting.
    auto* unlock = new QVBoxLayout;
    unlock->setSpacing(3);
    unlock_ = new QCheckBox("Allow unlocking from iPhone", this);
    unlock_->setObjectName("allowUnlock");
    unlockExplanation_ =
        new QLabel("Your iPhone can type your login password at the lock screen after Face ID.", this);
    unlockExplanation_->setObjectName("unlockExplanation");
    unlockExplanation_->setFont(PanelStyle::caption());
    unlockExplanation_->setWordWrap(true);
    unlockExplanation_->setContentsMargins(20, 0, 0, 0);
    makeSecondary(unlockExplanation_);
    // The indent of 20 lies inside this width, so the words wrap at panelWidth - 52. With the
    // stack's margins the row asks for exactly panelWidth.
    unlockExplanation_->setFixedWidth(panelWidth - 2 * 16);
    unlock->addWidget(unlock_);
    unlock->addWidget(unlockExplanation_);
    stack->addLayout(unlock);
    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the box
    // without writing the value back to the model. The login box below relies on the same thing.
    connect(unlock_, &QCheckBox::clicked, this, [this](bool on) { model_->setAllowsUnlock(on); });

    // 6. Bottom row.
    auto* bottom = new QHBoxLayout;
    login_ = new QCheckBox("Open at login", this);
    login_->setObjectName("openAtLogin");
    auto* quit = new QPushButton("Quit", this);
    quit->setObjectName("quit");
    bottom->addWidget(login_, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    bottom->addWidget(quit, 0, Qt::AlignVCenter);
    stack->addLayout(bottom);
    connect(login_, &QCheckBox::clicked, this, [this](bool on) { model_->setOpensAtLogin(on); });
    connect(quit, &QPushButton::clicked, this, [onQuit = std::move(onQuit)] {
        // Calling an empty std::function would throw, so a view made without a quit handler
        // ignores the button.
        if (onQuit) onQuit();
    });

    // Comes last because refresh() uses the widgets without null checks. refreshAll() then fills
    // in the state the model already has.
    observer_ = model_->addObserver([this](CompanionModel::Property p) { refresh(p); });
    refreshAll();
}

// The model is shared and may outlive the view; a later notification would otherwise run refresh()
// on a destroyed object.
MenuView::~MenuView() {
    model_->removeObserver(observer_);
}

// Permissions can change outside the program while the panel is hidden, so the model is asked to
// look again at each showing. The rows themselves change only in refresh().
void MenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->refreshPermissions();
}

void MenuView::refreshAll() {
    using P = CompanionModel::Property;
    // hasAccessibility is left out because its case is shared with hasScreenRecording, which
    // updates both rows.
    for (P p : {P::status, P::hasScreenRecording, P::invite, P::allowsUnlock, P::opensAtLogin}) refresh(p);
}

// Must run on the GUI thread, as it touches widgets.
void MenuView::refresh(CompanionModel::Property property) {
    using P = CompanionModel::Property;
    switch (property) {
        case P::status:
            dot_->setColor(PanelStyle::statusDotColor(model_->status()));
            status_->setFullText(qs(model_->statusText()));
            break;
        case P::hasScreenRecording:
        case P::hasAccessibility: {
            screenRow_->setGranted(model_->hasScreenRecording());
            accessibilityRow_->setGranted(model_->hasAccessibility());
            // One missing permission is enough to show the whole box: with screen recording
            // granted and accessibility not, both rows stay visible, each with its own state.
            bool missing = !model_->hasScreenRecording() || !model_->hasAccessibility();
            permissions_->setVisible(missing);
            // Hidden explicitly, so that old help does not reappear with the box if a permission
            // is lost later.
            if (!missing) help_->hide();
            break;
        }
        case P::invite: {
            // No secret yet while the keyring is awaited: no code to show or scan.
            const bool known = !model_->invite().secret.empty();
            QImage image = known ? qrImage(qrEncoder_.get(), model_->invite()) : QImage();
            qr_->setImage(image);
            // A null image, from an unknown secret or from qrImage() itself, hides the picture; in
            // the second case the code can still be typed in.
            qr_->setVisible(!image.isNull());
            code_->setText(known ? qs(PairingCode::format(model_->invite().secret)) : QString());
            break;
        }
        case P::allowsUnlock:
            // A click has already flipped the box by itself; this sets it to what the model
            // actually holds.
            unlock_->setChecked(model_->allowsUnlock());
            break;
        case P::opensAtLogin:
            login_->setChecked(model_->opensAtLogin());
            break;
    }
    adjustSize();
}

// Presence decides, not content: an empty string that is present still shows the label. The label
// sits in the permissions box, so it can be seen only while that box is.
void MenuView::showHelp(const std::optional<std::string>& text) {
    help_->setText(text ? qs(*text) : QString());
    help_->setVisible(text.has_value());
    adjustSize();
}

}  // namespace quorvel
