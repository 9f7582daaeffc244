#pragma once

// The outputs (monitors) of a Wayland compositor as a client sees them: wl_output
// for the mode and xdg-output for the name and the logical geometry (the compositor's
// layout space, in which a scaled output is smaller than its mode).

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::wayland {

struct Output {
    std::string name;                     // connector name ("DP-1", "HEADLESS-1"), stable across restarts
    std::string description;              // make and model, as the compositor describes the output
    int x = 0, y = 0;                     // logical position
    int width = 0, height = 0;            // logical size
    int pixelWidth = 0, pixelHeight = 0;  // the current mode
    bool operator==(const Output&) const = default;
};

// Connects to `display` (empty: $WAYLAND_DISPLAY) for a moment and lists its outputs,
// the one at the layout's top-left corner first (the main display); empty when no
// compositor answers.
std::vector<Output> listOutputs(const std::string& display = {});

// Whether a compositor answers at `display` (empty: $WAYLAND_DISPLAY).
bool compositorAnswers(const std::string& display = {});

// Puts the main output first: the one at (0, 0), else the top-left-most.
void orderMainFirst(std::vector<Output>& outputs);

// A name people recognise: the description (sway and others append " (CONNECTOR)"),
// unless it is blank (KWin's virtual outputs have neither make nor model: " ") or
// only "Unknown" placeholders (wlroots' headless outputs), else the connector name.
std::string readableName(const Output& output);

}  // namespace quorvel::wayland
