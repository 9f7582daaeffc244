/*
 * Lays out one permission as an icon, a title above its detail, and a button held at the right
 * edge by a stretch. A click only runs the supplied action; the icon and button change through
 * setGranted(), so they follow the state the caller reports and not the click.
 */
#include "Quorvel_Companion/ui/permission_row.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Quorvel_Companion/ui/panel_style.h"

namespace quorvel {

PermissionRow::PermissionRow(const QString& title, const QString& detail, std::function<void()> action,
                             QWidget* parent)
    : QWidget(parent),
      icon_(new PermissionIcon(this)),
      allow_(new QPushButton("Allow", this)),
      action_(std::move(action)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(icon_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setFont(PanelStyle::callout());
    auto* detailLabel = new QLabel(detail, this);
    detailLabel->setFont(PanelStyle::caption());
    QPalette palette = detailLabel->palette();
    palette.setColor(QPalette::WindowText, PanelStyle::secondary(palette));
    detailLabel->setPalette(palette);
    texts->addWidget(titleLabel);
    texts->addWidget(detailLabel);
    row->addLayout(texts);
    row->addStretch(1);

    QFont small = PanelStyle::subheadline();
    allow_->setFont(small);
    allow_->setObjectName("allowButton");
    row->addWidget(allow_, 0, Qt::AlignVCenter);
    connect(allow_, &QPushButton::clicked, this, [this] {
        // The action may be empty; calling it then would throw.
        if (action_) action_();
    });
}

void PermissionRow::setGranted(bool granted) {
    icon_->setGranted(granted);
    // The button returns if the permission is withdrawn. Before the first call it is visible and
    // the icon shows "not granted", so the two agree from the start.
    allow_->setVisible(!granted);
}

}  // namespace quorvel
