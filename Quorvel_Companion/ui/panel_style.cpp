/*
 * Derives the panel's fonts from the application font and its muted colours from the palette's
 * text colour, reading the current values at each call.
 */
#include "Quorvel_Companion/ui/panel_style.h"

#include <QApplication>
#include <QFontDatabase>

namespace quorvel::PanelStyle {

namespace {

QFont sized(double delta) {
    QFont font = QApplication::font();
    // pointSizeF() is -1 for a font sized in pixels, and 10 points is assumed then. The floor of 6
    // keeps small text legible: a base of 10 gives a caption of 7.5, a base of 8 gives 6 rather
    // than 5.5.
    double size = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(std::max(6.0, size + delta));
    return font;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

}  // namespace

QFont body() {
    return sized(0);
}

QFont headline() {
    QFont font = sized(0);
    font.setWeight(QFont::Bold);
    return font;
}

QFont callout() {
    return sized(-1);
}

QFont subheadline(QFont::Weight weight) {
    QFont font = sized(-2);
    font.setWeight(weight);
    return font;
}

QFont caption() {
    return sized(-2.5);
}

QFont monospacedBody(QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font has a size of its own, so it is matched to the body text.
    font.setPointSizeF(body().pointSizeF());
    font.setWeight(weight);
    return font;
}

QColor secondary(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), 0.6);
}

QColor quaternary(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), 0.18);
}

QColor statusDotColor(const ServerStatus& status) {
    struct Colour {
        QColor operator()(const ServerStarting&) const { return grey; }
        QColor operator()(const ServerListening&) const { return blue; }
        QColor operator()(const ServerConnected&) const { return green; }
        QColor operator()(const ServerFailed&) const { return red; }
    };
    // std::visit requires a call operator for each alternative, so a state added to ServerStatus
    // needs a colour here before this compiles.
    return std::visit(Colour{}, status);
}

}  // namespace quorvel::PanelStyle
