#pragma once

// The measured side, run as a child of the bench pinned by taskset: the real sessions
// (X11 capture, x264) behind a ScreenStreamer. It asks the parent to move or pause the
// content with a line on stdout ("move", "pause") and waits for a line back; it prints
// its figures as one line of name=value fields ("result ...", "quality ...").

#include <string>

namespace quorvel::bench {

// Latency, frame rate, CPU and bits while the content moves for `measureSeconds`, then
// (when `still`) CPU and bytes on a still screen. `preset` "auto", `threads` 0 and
// `cabac` -1 keep the encoder's own tuning.
int measureLatency(const std::string& preset, int threads, int cabac, double measureSeconds, bool still);

// The picture a decoder holds on a still page against the X server's picture of it: at
// times after connecting (with the bytes sent until then), after a keyframe request,
// and (when `scrolling`) while the page scrolls (against the encoder's input: the screen
// has moved on by then) and after it stopped.
int measureQuality(bool scrolling);

}  // namespace quorvel::bench
