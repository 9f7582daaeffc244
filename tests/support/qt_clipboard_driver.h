#pragma once

// Drives the X CLIPBOARD selection from a test that runs Qt on its own thread: xclip as
// the other program, with this thread's Qt event loop turning meanwhile so that Qt can
// serve (or take) the selection. Header only: just the tests that link Qt include it.

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace quorvel::test {

// Runs the Qt event loop on this thread until `done` holds; false after `timeout`.
inline bool spinQtUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `xclip -selection clipboard args...` (killed after 10 s) on another thread while
// this thread's event loop serves the selection.
inline ProcessResult xclip(std::vector<std::string> args, const std::string& input = {}) {
    using namespace std::chrono_literals;
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    auto done = std::async(std::launch::async, [&] { return runProcess(args, 10s, input); });
    spinQtUntil([&] { return done.wait_for(0ms) == std::future_status::ready; }, 15s);
    return done.get();
}

// Lets Qt see that another program took the selection and offers `format`; false when
// that has not happened within `timeout`.
inline bool waitUntilOffered(const QString& format, std::chrono::milliseconds timeout) {
    return spinQtUntil(
        [&] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            return data && data->hasFormat(format) && !QGuiApplication::clipboard()->ownsClipboard();
        },
        timeout);
}

}  // namespace quorvel::test
