#include "Quorvel_Companion/ui/tray_icon.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The icons are compiled into this static library; this keeps them linked in.
static void initTrayIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace quorvel::TrayIcon {
namespace {

// The drawings use this grey for every stroke and fill; it is replaced by the colour.
constexpr const char* kPlaceholder = "#808080";

class TintedEngine final : public QIconEngine {
public:
    TintedEngine(QByteArray svg, QString name)
        : svg_(std::move(svg)), renderer_(svg_), name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        renderer_.render(painter, rect);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }
    QIconEngine* clone() const override { return new TintedEngine(svg_, name_); }
    QString key() const override { return "quorvel-tinted"; }
    QString iconName() override { return name_; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }

private:
    QByteArray svg_;
    QSvgRenderer renderer_;
    QString name_;
};

}  // namespace

QString name(bool connected) {
    return connected ? "org.quorvel.Companion-connected-symbolic" : "org.quorvel.Companion-waiting-symbolic";
}

QColor colorFor(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QIcon make(bool connected, const QColor& color) {
    initTrayIconResources();
    QFile file(connected ? ":/quorvel/phone-waves.svg" : ":/quorvel/phone.svg");
    QByteArray svg;
    if (file.open(QIODevice::ReadOnly)) svg = file.readAll();
    svg.replace(kPlaceholder, color.name(QColor::HexRgb).toLatin1());
    return QIcon(new TintedEngine(std::move(svg), name(connected)));
}

}  // namespace quorvel::TrayIcon
