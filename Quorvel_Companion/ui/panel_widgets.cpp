/*
 * Paints the panel's small widgets and cuts a label's text to a number of lines. In the painted
 * widgets a setter stores a value and calls update(), and paintEvent() later draws from what is
 * stored. LineLimitedLabel instead keeps the full text and works out the displayed text afresh
 * whenever the text or the label's size changes.
 */
#include "Quorvel_Companion/ui/panel_widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "Quorvel_Companion/ui/panel_style.h"

namespace quorvel {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(8, 8);
}

void StatusDot::setColor(QColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(rect());
}

RoundedBox::RoundedBox(QWidget* parent) : QFrame(parent) {}

void RoundedBox::setFill(QColor fill) {
    fill_ = fill;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

QrView::QrView(QWidget* parent) : QWidget(parent) {
    // The hint is 168 + 2 * 8 = 184 each way, leaving the white margin inside the widget.
    setFixedSize(sizeHint());
}

void QrView::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void QrView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // White whatever the desktop theme, because scanners expect dark modules on a light ground.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    if (image_.isNull()) return;
    // Nearest-neighbour scaling keeps every module a sharp square.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.drawImage(QRect(margin, margin, side, side), image_);
}

LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
    // relayout() puts in the line breaks itself; wrapping by QLabel as well could break the lines
    // a second time.
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

void LineLimitedLabel::setFullText(const QString& text) {
    full_ = text;
    // The tooltip keeps the whole text within reach when the label shows it cut.
    setToolTip(text);
    relayout();
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout();
}

void LineLimitedLabel::relayout() {
    // The contents can have no width before the first layout; at least 1 keeps the line breaking
    // defined.
    const int width = std::max(1, contentsRect().width());
    QFontMetrics metrics(font());
    QTextLayout layout(full_, font());
    QTextOption option;
    // Lines break between words, and inside a word only when it does not fit on a line by itself.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (int i = 0; i < maxLines_; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        QString piece = full_.mid(line.textStart(), line.textLength());
        if (i == maxLines_ - 1 && line.textStart() + line.textLength() < full_.size()) {
            // The last allowed line is given all the remaining text, not just its own piece, so
            // that elidedText() finds it too wide and adds the ellipsis. simplified() turns line
            // breaks into spaces to keep it on one line.
            piece = metrics.elidedText(full_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
        }
        lines << piece.trimmed();
    }
    layout.endLayout();
    QString shown = lines.join('\n');
    // setText() can lead to a resize, which calls relayout() again; skipping unchanged text lets
    // that cycle end.
    if (shown != text()) setText(shown);
    // The minimum follows the lines in use, with empty text counting as one, while the maximum
    // leaves room for all the allowed lines.
    setMinimumHeight(metrics.lineSpacing() * std::max<qsizetype>(1, lines.size()));
    setMaximumHeight(metrics.lineSpacing() * maxLines_ + 2);
}

PermissionIcon::PermissionIcon(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
}

void PermissionIcon::setGranted(bool granted) {
    granted_ = granted;
    update();
}

void PermissionIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves a circle of 13 x 13, so the 1.5-wide outline, reaching 0.75 beyond it, is
    // not clipped.
    QRectF circle = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    if (granted_) {
        p.setPen(Qt::NoPen);
        p.setBrush(PanelStyle::green);
        p.drawEllipse(circle);
        QPainterPath tick;
        tick.moveTo(circle.left() + circle.width() * 0.27, circle.top() + circle.height() * 0.52);
        tick.lineTo(circle.left() + circle.width() * 0.44, circle.top() + circle.height() * 0.69);
        tick.lineTo(circle.left() + circle.width() * 0.74, circle.top() + circle.height() * 0.34);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(PanelStyle::orange, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
        p.setPen(QPen(PanelStyle::orange, 1.8, Qt::SolidLine, Qt::RoundCap));
        QPointF c = circle.center();
        // With the circle spanning 1.5 to 14.5, the bar runs from y = 5 to y = 9 and the dot sits
        // at 11.3. The round cap makes the single point a visible dot.
        p.drawLine(QPointF(c.x(), circle.top() + 3.5), QPointF(c.x(), c.y() + 1));
        p.drawPoint(QPointF(c.x(), circle.bottom() - 3.2));
    }
}

}  // namespace quorvel
