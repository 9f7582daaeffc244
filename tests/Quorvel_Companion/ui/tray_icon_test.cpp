// The tray icon on light and dark themes: drawn in the theme's text colour (a fixed grey
// was hard to see on a dark panel), and named after the symbolic icons the package
// installs, for trays that draw icons from the theme. The QApplication is the ui test
// program's (menu_view_test.cpp).

#include "Quorvel_Companion/ui/tray_icon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <cmath>
#include <filesystem>

namespace quorvel {
namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& color) {
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(TrayIcon, StandsOutOnLightAndDarkThemesAndCarriesTheInstalledName) {
    struct Theme {
        const char* name;
        QColor window;
        QColor text;
    };
    const Theme themes[] = {
        {"light", QColor("#f6f5f4"), QColor("#2e3436")},
        {"dark", QColor("#242424"), QColor("#ffffff")},
    };
    for (const auto& theme : themes) {
        QPalette palette;
        palette.setColor(QPalette::Window, theme.window);
        palette.setColor(QPalette::WindowText, theme.text);
        for (bool connected : {false, true}) {
            const QIcon icon = TrayIcon::make(connected, TrayIcon::colorFor(palette));
            EXPECT_EQ(icon.name(), TrayIcon::name(connected));
            EXPECT_TRUE(std::filesystem::exists(std::string(QUORVEL_SOURCE_DIR) + "/packaging/icons/" +
                                                icon.name().toStdString() + ".svg"))
                << icon.name().toStdString();
            const QImage image = icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
            int inked = 0;
            double worst = 100;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.alpha() < 250) continue;  // edges are blended by their alpha
                    ++inked;
                    worst = std::min(worst, contrast(pixel, theme.window));
                }
            }
            EXPECT_GT(inked, 10) << theme.name << " " << connected;
            EXPECT_GE(worst, 4.5) << theme.name << " " << connected;
        }
    }
}

}  // namespace
}  // namespace quorvel
