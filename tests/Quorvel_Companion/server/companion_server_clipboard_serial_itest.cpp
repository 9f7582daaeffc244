// The clipboard through the server: the phone's clipboard and requestClipboard messages
// against Qt's clipboard on the Xvfb display (the main thread runs the Qt event loop,
// the server reaches it through QtMainThread), with xclip as the other program. The X
// CLIPBOARD selection is the whole display's, hence serial.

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
#include <future>

#include "platform/linux/qt/qt_clipboard.h"
#include "platform/linux/qt/qt_main_thread.h"
#include "tests/Quorvel_Companion/server/real_server.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_clipboard_driver.h"
#include "tests/support/services.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const Data kSecret(16, 0x24);

// A small picture with distinct opaque pixels.
QImage testPicture() {
    QImage image(9, 6, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 25, y * 40, 180));
    return image;
}

class ClipboardThroughTheServer : public QtClipboardSuite {
protected:
    void SetUp() override {
        QtClipboardSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The Qt clipboard and main thread are the application's to add, as the program does.
        RealServerOptions options;
        options.adjustPlatform = [](Platform& platform) {
            platform.clipboard = std::make_shared<QtClipboard>();
            platform.mainThread = std::make_shared<QtMainThread>();
        };
        real_ = std::make_unique<RealServer>(options);
        ASSERT_TRUE(real_->start(kSecret, "Quorvel Clipboard")) << real_->statuses.describe();
        phone_ = real_->phone(kSecret);
        ASSERT_TRUE(phone_->recorder.waitForReady());
        phone_->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
        ASSERT_TRUE(waitForKind(phone_->recorder, MessageKind::macStatus));
    }
    void TearDown() override {
        phone_.reset();
        // Tasks the server still posts to the main thread run (or are dropped) here.
        spin(50ms);
        real_.reset();
    }

    // Runs the Qt event loop on this thread until `done` holds; false after `timeout`.
    static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return spinQtUntil(done, timeout);
    }
    static void spin(std::chrono::milliseconds time) {
        spinUntil([] { return false; }, time);
    }

    // Sends requestClipboard and waits for the answer, serving Qt meanwhile.
    ClipboardItem request() {
        const std::size_t before = messagesOf(phone_->recorder, MessageKind::clipboard).size();
        phone_->connection->send(MessageKind::requestClipboard, {});
        EXPECT_TRUE(
            spinUntil([&] { return messagesOf(phone_->recorder, MessageKind::clipboard).size() > before; }));
        const auto items = messagesOf(phone_->recorder, MessageKind::clipboard);
        if (items.size() <= before) return {};
        return WireCodec::decode<ClipboardItem>(items.back());
    }

    static bool waitUntilOffered(const QString& format) { return test::waitUntilOffered(format, 10s); }

    std::unique_ptr<RealServer> real_;
    std::unique_ptr<LoopbackClient> phone_;
};

TEST_F(ClipboardThroughTheServer, ThePhonesTextAndPictureAreWhatXclipReads) {
    phone_->connection->sendJson(MessageKind::clipboard, ClipboardItem{std::string("Grüße vom Telefon"), {}});
    EXPECT_TRUE(spinUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}).output, "Grüße vom Telefon");

    const Data png = encodedImage(testPicture(), "png");
    phone_->connection->sendJson(MessageKind::clipboard, ClipboardItem{std::nullopt, png});
    ASSERT_TRUE(spinUntil([] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return QGuiApplication::clipboard()->ownsClipboard() && data && data->hasFormat("image/png") &&
               !data->hasText();
    }));
    const auto image = xclip({"-o", "-t", "image/png"});
    EXPECT_EQ(Data(image.output.begin(), image.output.end()), png);
}

TEST_F(ClipboardThroughTheServer, TextAPngAndATiffFromXclipReachThePhoneTheTiffAsPng) {
    {
        BackgroundProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i",
                                 writeFile("clip.txt", bytesOf("vom Rechner ✓"))});
        ASSERT_TRUE(waitUntilOffered("text/plain"));
        EXPECT_EQ(request(), (ClipboardItem{std::string("vom Rechner ✓"), std::nullopt}));
    }
    const QImage picture = testPicture();
    {
        const Data png = encodedImage(picture, "png");
        BackgroundProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                 writeFile("clip.png", png)});
        ASSERT_TRUE(waitUntilOffered("image/png"));
        EXPECT_EQ(request(), (ClipboardItem{std::nullopt, png}));
    }
    {
        BackgroundProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/tiff", "-i",
                                 writeFile("clip.tiff", encodedImage(picture, "tiff"))});
        ASSERT_TRUE(waitUntilOffered("image/tiff"));
        const ClipboardItem item = request();
        EXPECT_FALSE(item.text);
        ASSERT_TRUE(item.png);
        ASSERT_GE(item.png->size(), 8u);
        EXPECT_EQ(Data(item.png->begin(), item.png->begin() + 8),
                  (Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
        const QImage back = QImage::fromData(item.png->data(), static_cast<int>(item.png->size()))
                                .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(back, picture.convertToFormat(QImage::Format_ARGB32));
    }
}

}  // namespace
}  // namespace quorvel::test
