#pragma once

// The small drawn pieces of the panel: the status dot, a rounded filled box, the QR
// code view, a label cut after a number of lines, and the permission icon.

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QWidget>

namespace quorvel {

// A filled circle of 8 × 8.
class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setColor(QColor color);
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {8, 8}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
};

// A frame drawn as a rounded rectangle (10-point corners) filled with one colour.
class RoundedBox final : public QFrame {
public:
    explicit RoundedBox(QWidget* parent = nullptr);
    void setFill(QColor fill);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_;
};

// The QR bitmap scaled to 168 × 168 without smoothing, on a white rounded rectangle
// with 8 points of margin.
class QrView final : public QWidget {
public:
    static constexpr int side = 168;
    static constexpr int margin = 8;
    explicit QrView(QWidget* parent = nullptr);
    void setImage(QImage image);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override { return {side + 2 * margin, side + 2 * margin}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

// A word-wrapped label that shows at most `maxLines` lines, the last one cut with an
// ellipsis when the text needs more.
class LineLimitedLabel final : public QLabel {
public:
    LineLimitedLabel(int maxLines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    int maxLines_;
    QString full_;
};

// "checkmark.circle.fill" in green when granted, "exclamationmark.circle" in orange when not.
class PermissionIcon final : public QWidget {
public:
    explicit PermissionIcon(QWidget* parent = nullptr);
    void setGranted(bool granted);
    bool granted() const { return granted_; }
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool granted_ = false;
};

}  // namespace quorvel
