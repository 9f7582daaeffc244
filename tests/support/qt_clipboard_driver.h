#pragma once

// Drives the X CLIPBOARD selection from a test that runs Qt on its own thread: xclip as
// the other program, with this thread's Qt event loop turning meanwhile so that Qt can
// serve (or take) the selection. Header only: just the tests that link Qt include it.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QMimeData>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/wire/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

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

// `image` encoded as `format` ("png", "tiff"), with a Description text when one is given.
inline Data encodedImage(const QImage& image, const char* format, const QString& description = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!description.isEmpty()) writer.setText("Description", description);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return Data(bytes.begin(), bytes.end());
}

// A test suite with one QGuiApplication on the test environment's X display (xcb) for
// all of its tests. A test skips without the display or the environment's folder (and
// fails when the services are required).
class QtClipboardSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        static int argc = 1;
        static char name[] = "quorvel_clipboard_test";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(app_ != nullptr, "an X display");
        QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_TEST_ROOT") != nullptr, "the test environment");
    }

    // Writes `bytes` to `name` in a clipboard folder of the test environment; its path.
    static std::string writeFile(const std::string& name, const Data& bytes) {
        const auto folder = std::filesystem::path(std::getenv("QUORVEL_TEST_ROOT")) / "clipboard";
        std::filesystem::create_directories(folder);
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static inline QGuiApplication* app_ = nullptr;
};

}  // namespace quorvel::test
