#pragma once

// The text styles and colours of the panel, made from the desktop's own font and
// palette: headline (bold body), callout (one point smaller), subheadline (two
// smaller), caption (three smaller), body monospaced, and the secondary (60 %) and
// quaternary (18 %) levels of the foreground colour. The status dot and permission
// icons use the usual system hues.

#include <QColor>
#include <QFont>
#include <QPalette>

#include "Quorvel_Companion/server/server_status.h"

namespace quorvel::PanelStyle {

QFont body();
QFont headline();
QFont callout();
QFont subheadline(QFont::Weight weight = QFont::Normal);
QFont caption();
QFont monospacedBody(QFont::Weight weight = QFont::Medium);

QColor secondary(const QPalette& palette);
QColor quaternary(const QPalette& palette);

inline const QColor green{0x34, 0xC7, 0x59};
inline const QColor red{0xFF, 0x3B, 0x30};
inline const QColor blue{0x00, 0x7A, 0xFF};
inline const QColor grey{0x8E, 0x8E, 0x93};
inline const QColor orange{0xFF, 0x95, 0x00};

// Green while connected, red after a failure, blue while listening, grey while starting.
QColor statusDotColor(const ServerStatus& status);

}  // namespace quorvel::PanelStyle
