/*
 * Starts the X server and animates the page that the encoders capture. The TextPage constructor
 * starts a thread that owns the window and returns once the first page is drawn; from then on the
 * threads share only atomic flags, with drawing paused at first.
 */
#include "bench/streaming_bench/text_page.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/streaming_bench/common.h"
#include "bench/support/drawn_window.h"
#include "bench/support/x_server.h"

namespace quorvel::bench {

Xvfb startXvfb(int width, int height, const std::string& cores) {
    std::vector<int> list;
    // atoi stops at the comma, so "2,3,5" yields 2, 3 and 5. The last entry finds no comma and
    // ends the loop.
    for (std::size_t at = 0; at < cores.size();) {
        const std::size_t comma = std::min(cores.find(',', at), cores.size());
        list.push_back(std::atoi(cores.c_str() + at));
        at = comma + 1;
    }
    const auto server = startXServer(std::to_string(width) + "x" + std::to_string(height), list,
                                     {"-nolisten", "tcp", "+extension", "RANDR"}, "");
    if (!server) {
        std::fprintf(stderr, "Xvfb did not start\n");
        std::exit(1);
    }
    return {server->pid, server->display};
}

TextPage::TextPage(const std::string& display, int width, int height) : width_(width), height_(height) {
    thread_ = std::thread([this, display] { run(display); });
    while (!ready_) sleepFor(0.01);
}

TextPage::~TextPage() {
    stop_ = true;
    thread_.join();
}

void TextPage::pause(bool paused) {
    paused_ = paused;
    // 40 ms spans more than two ticks of 16.7 ms, time for a frame begun before the flag was set
    // to finish.
    if (paused) sleepFor(0.04);
}

// Starts (n * 7) % 60 characters into the words, so neighbouring lines differ, and repeats until
// the width is filled at 6 pixels a character.
std::string TextPage::line(long n) const {
    static const std::string words =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
        "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco ";
    std::string s;
    while (int(s.size()) * 6 < width_ - 8) s += words.substr(std::size_t(n * 7) % 60);
    return s;
}

void TextPage::run(const std::string& name) {
    constexpr unsigned long white = 0xFFFFFF, ink = 0x202020;
    DrawnWindow w(name, width_, height_, white);
    if (!w.ok()) {
        // Set on failure too, or the constructor would wait forever.
        ready_ = true;
        return;
    }
    sleepFor(0.1);
    long lines = 0;
    for (int y = 13; y < height_; y += 14, ++lines) w.text(4, y, line(lines), ink);
    w.sync();
    ready_ = true;
    long tick = 0;
    DrawnWindow::at60Hz(stop_, [&](long) {
        if (paused_) return true;
        w.copy(0, 4, width_, height_ - 4, 0, 0);
        w.fill(0, height_ - 4, width_, 4, white);
        // Scrolled in 4 pixels at a time: the bottom line as it appears.
        if (tick % 4 == 0) w.text(4, height_ - 2, line(lines++), ink);
        // At a width of 1280 the box restarts every 90 ticks (1080 / 12). The max avoids a modulo
        // by zero on narrow screens.
        const int bx = int((tick * 12) % std::max(1, width_ - 200));
        w.fill(bx, height_ / 3, 200, 150, 0x3070C0 + unsigned(tick % 64));
        w.sync();
        ++tick;
        return true;
    });
}

}  // namespace quorvel::bench
