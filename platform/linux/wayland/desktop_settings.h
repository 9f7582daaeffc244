#pragma once

// Settings of the desktop that the Wayland back end follows, read where each desktop
// keeps them: GNOME's through GSettings (dconf), KDE Plasma's in kdeglobals and from
// KWin over D-Bus. Each read here is fresh (no cache, no main loop needed); safe from
// any thread. The keyboard group, which is read before every key, is kept instead by
// GnomeInputSources and KdeKeyboardLayout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::wayland {

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names `desktop`.
bool desktopIs(std::string_view desktop);

// The group of GNOME's keymap that the input source in use types on, from its
// input-source settings "sources" and "mru-sources"; none when they name no source in
// use. GNOME Shell compiles the configured sources in order into keymaps of three
// groups each and records the source in use first in "mru-sources"; its group is its
// index in "sources", modulo three.
using InputSources = std::vector<std::pair<std::string, std::string>>;  // (type, id)
std::optional<std::uint32_t> inputSourceGroup(const InputSources& sources, const InputSources& mostRecent);

// The layout KDE Plasma's keyboard types on now (KWin's org.kde.keyboard /Layouts
// getLayout, which is the keymap's group), asked anew over one shared connection;
// none when KWin does not answer within a second.
std::optional<std::uint32_t> kdeActiveLayout();

// The double-click interval the desktop sets, in seconds: GNOME's
// org.gnome.desktop.peripherals.mouse "double-click", KDE's kdeglobals [KDE]
// DoubleClickInterval (both milliseconds); none when this desktop sets none.
std::optional<double> desktopDoubleClickInterval();
std::optional<double> gnomeDoubleClickInterval();
// The [KDE] DoubleClickInterval of a kdeglobals text; none when absent or not a
// sensible interval.
std::optional<double> kdeDoubleClickInterval(std::string_view kdeglobals);

}  // namespace quorvel::wayland
