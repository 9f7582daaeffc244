#pragma once

// RandR monitors of an X screen, shared by everything that needs to know where each
// display sits on the root window (pointer injection, screen capture).

#include <cstddef>
#include <string>
#include <vector>

// Xlib's Display, declared here so that including this header does not bring in
// Xlib's macros (None, Status, ...), which clash with other headers.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace quorvel::x11 {

struct Monitor {
    std::string outputName;   // the RandR monitor's name (for monitors of an output, the output's name)
    std::string productName;  // EDID product name, else outputName
    int x = 0, y = 0, width = 0, height = 0;  // pixels in root-window coordinates
    bool primary = false;
};

// All RandR monitors (XRRGetMonitors with get_active=False, since monitors without an
// output are otherwise hidden); the primary first; if none is marked primary the first
// is treated as primary. Without RandR (or with no monitor of positive size) the
// result is one monitor "screen" covering the whole root window, never empty.
// With `readNames` false only the geometry and the primary flag are read (one round
// trip to the server, for callers that ask on every pointer move); the names are empty.
std::vector<Monitor> listMonitors(Display* display, bool readNames = true);

// The EDID's display product name descriptor (tag 0xFC), trimmed; empty when absent.
std::string edidProductName(const unsigned char* edid, std::size_t size);

}  // namespace quorvel::x11
