#pragma once

// The bench's X server and what it shows.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace quorvel::bench {

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

// A private Xvfb of `width` x `height` on `cores` (a taskset list).
Xvfb startXvfb(int width, int height, const std::string& cores);

// A full page of small text (the 6x13 core font, a line every 14 pixels); while not
// paused it scrolls up by 4 pixels and sweeps a box across, about 60 times a second.
class TextPage {
public:
    TextPage(const std::string& display, int width, int height);
    ~TextPage();
    TextPage(const TextPage&) = delete;
    TextPage& operator=(const TextPage&) = delete;
    // Pausing returns once the frame being drawn is past: nothing changes from there on.
    void pause(bool paused);

private:
    std::string line(long n) const;
    void run(const std::string& name);

    int width_, height_;
    std::atomic<bool> stop_{false}, paused_{true}, ready_{false};
    std::thread thread_;
};

}  // namespace quorvel::bench
