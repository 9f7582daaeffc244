#pragma once

// The tray's phone icon (waiting) and phone with waves (connected). It carries two things:
// - the name of the symbolic icon the package installs (hicolor/symbolic/status), so a
//   tray that draws icons by name from the theme (StatusNotifier hosts: KDE Plasma,
//   GNOME's AppIndicator extension) draws it in its own panel's colour;
// - pixmaps drawn in the given colour, for trays that take pictures (XEmbed): the
//   colour of the desktop's text (its palette's WindowText), which is light on a dark
//   theme and dark on a light one.
// Main thread only.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

namespace quorvel::TrayIcon {

QString name(bool connected);
QIcon make(bool connected, const QColor& color);
// The colour the pixmaps are drawn in for this palette.
QColor colorFor(const QPalette& palette);

}  // namespace quorvel::TrayIcon
