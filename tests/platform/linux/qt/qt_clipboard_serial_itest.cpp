// The Qt clipboard on the Xvfb display, with xclip as the other program. The X
// CLIPBOARD selection is shared by the whole display, hence serial.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QMimeData>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/linux/qt/qt_clipboard.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_clipboard_driver.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::xclip;

// A small picture with distinct pixels, the first column half transparent.
QImage testPicture() {
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 30, y * 50, 200, x == 0 ? 128 : 255));
    return image;
}

QImage decoded(const Data& bytes) {
    return QImage::fromData(bytes.data(), static_cast<int>(bytes.size()))
        .convertToFormat(QImage::Format_ARGB32);
}

// The chunk types of a PNG file, in order.
std::vector<std::string> pngChunks(const Data& png) {
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        std::size_t length =
            (std::size_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        types.emplace_back(png.begin() + at + 4, png.begin() + at + 8);
        at += 12 + length;
    }
    return types;
}

// Half-transparent pixels may round by one step through premultiplied alpha.
void expectSamePixels(const QImage& actual, const QImage& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
            int tolerance = qAlpha(e) == 255 ? 0 : 2;
            EXPECT_EQ(qAlpha(a), qAlpha(e)) << x << "," << y;
            EXPECT_LE(std::abs(qRed(a) - qRed(e)), tolerance) << x << "," << y;
            EXPECT_LE(std::abs(qGreen(a) - qGreen(e)), tolerance) << x << "," << y;
            EXPECT_LE(std::abs(qBlue(a) - qBlue(e)), tolerance) << x << "," << y;
        }
}

class QtClipboardTest : public test::QtClipboardSuite {
protected:
    static bool waitUntilOffered(const QString& format) { return test::waitUntilOffered(format, 5s); }

    QtClipboard clipboard;
};

TEST_F(QtClipboardTest, TextAndPngWeWriteAreWhatXclipReads) {
    Data png = test::encodedImage(testPicture(), "png");
    clipboard.write(std::string("Grüße, Quorvel"), png);

    auto targets = xclip({"-o", "-t", "TARGETS"});
    EXPECT_NE(targets.output.find("image/png"), std::string::npos) << targets.output;
    EXPECT_NE(targets.output.find("UTF8_STRING"), std::string::npos) << targets.output;
    EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}).output, "Grüße, Quorvel");
    auto image = xclip({"-o", "-t", "image/png"});
    EXPECT_EQ(Data(image.output.begin(), image.output.end()), png);
}

TEST_F(QtClipboardTest, OnlyAnImageLeavesNoText) {
    clipboard.write(std::nullopt, test::encodedImage(testPicture(), "png"));
    auto targets = xclip({"-o", "-t", "TARGETS"});
    EXPECT_NE(targets.output.find("image/png"), std::string::npos);
    EXPECT_EQ(targets.output.find("UTF8_STRING"), std::string::npos) << targets.output;
}

TEST_F(QtClipboardTest, ReadsTextThatXclipOffers) {
    auto path = writeFile("clip.txt", test::bytesOf("from xclip ✓"));
    test::BackgroundProcess owner(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", path});
    ASSERT_TRUE(waitUntilOffered("text/plain"));
    auto contents = clipboard.read();
    EXPECT_EQ(contents.text, "from xclip ✓");
    EXPECT_FALSE(contents.png);
    EXPECT_FALSE(contents.tiff);
}

TEST_F(QtClipboardTest, ReadsPngThatXclipOffers) {
    Data png = test::encodedImage(testPicture(), "png");
    test::BackgroundProcess owner(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", writeFile("clip.png", png)});
    ASSERT_TRUE(waitUntilOffered("image/png"));
    auto contents = clipboard.read();
    EXPECT_EQ(contents.png, png);
    EXPECT_FALSE(contents.text);
}

TEST_F(QtClipboardTest, ATiffFromXclipBecomesTheSamePictureAsPng) {
    Data tiff = test::encodedImage(testPicture(), "tiff", "a picture with a description");
    test::BackgroundProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/tiff", "-i",
                                   writeFile("clip.tiff", tiff)});
    ASSERT_TRUE(waitUntilOffered("image/tiff"));
    auto contents = clipboard.read();
    ASSERT_TRUE(contents.tiff);
    EXPECT_EQ(*contents.tiff, tiff);
    EXPECT_FALSE(contents.png);

    auto png = clipboard.pngFromImage(*contents.tiff);
    ASSERT_TRUE(png);
    EXPECT_EQ(Data(png->begin(), png->begin() + 8), (Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    expectSamePixels(decoded(*png), testPicture());
    // Pixels only: the description and any colour profile stay behind.
    for (const auto& type : pngChunks(*png))
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND" || type == "pHYs" || type == "sBIT")
            << type;
}

TEST_F(QtClipboardTest, PngFromImageRefusesWhatIsNoPicture) {
    for (const Data& bytes : {Data{}, test::bytesOf("not a picture"), Data{'I', 'I', 42, 0, 8, 0, 0, 0}})
        EXPECT_FALSE(clipboard.pngFromImage(bytes));
}

TEST_F(QtClipboardTest, WritingNothingClearsTheClipboard) {
    clipboard.write(std::string("something"), std::nullopt);
    clipboard.write(std::nullopt, std::nullopt);
    auto contents = clipboard.read();
    EXPECT_FALSE(contents.text);
    EXPECT_FALSE(contents.png);
}

}  // namespace
}  // namespace quorvel
