/*
 * Moves text and images between the system clipboard and plain strings and byte buffers, and
 * converts encoded images to PNG. read() copies out what is on offer, write() replaces the
 * contents in one step, and pngFromImage() decodes, strips and re-encodes without touching the
 * clipboard.
 */
#include "platform/linux/qt/qt_clipboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

namespace quorvel {

namespace {

constexpr const char* kPng = "image/png";
constexpr const char* kTiff = "image/tiff";

Data toData(const QByteArray& bytes) {
    return Data(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

QByteArray toBytes(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The pixels of `image` alone: no text chunks, colour space or resolution carried over,
// in a format PNG stores without loss.
QImage pixelsOnly(const QImage& image) {
    // Above 32 bits a pixel, 16 bits per channel are kept; up to 32, the alpha channel decides.
    QImage::Format format = image.depth() > 32        ? QImage::Format_RGBA64
                            : image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                      : QImage::Format_RGB32;
    // Must stay alive until copy() below has run, as the wrapping QImage borrows its bits.
    QImage converted = image.convertToFormat(format);
    // A QImage made over raw bits has none of the source's metadata; copy() then owns them.
    return QImage(converted.constBits(), converted.width(), converted.height(), converted.bytesPerLine(),
                  format)
        .copy();
}

}  // namespace

ClipboardContents QtClipboard::read() {
    ClipboardContents contents;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return contents;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return contents;
    if (data->hasText()) contents.text = data->text().toStdString();
    if (data->hasFormat(kPng)) contents.png = toData(data->data(kPng));
    if (data->hasFormat(kTiff)) contents.tiff = toData(data->data(kTiff));
    return contents;
}

void QtClipboard::write(const std::optional<std::string>& text, const std::optional<Data>& png) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    // Neither given means an emptied clipboard, not an untouched one.
    if (!text && !png) {
        clipboard->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;  // the clipboard takes ownership
    if (text) data->setText(QString::fromStdString(*text));
    // Text and image share one QMimeData, since a second setMimeData() would replace the first.
    if (png) data->setData(kPng, toBytes(*png));
    clipboard->setMimeData(data, QClipboard::Clipboard);
}

std::optional<Data> QtClipboard::pngFromImage(ByteView image) {
    // Named because QBuffer keeps a pointer to it: it has to outlive `input` and `reader`.
    QByteArray bytes = toBytes(image);
    QBuffer input(&bytes);
    if (!input.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&input);
    // Turns the pixels by the orientation stored in the image, since pixelsOnly() drops the
    // metadata that a viewer would need to do so.
    reader.setAutoTransform(true);
    QImage decoded = reader.read();
    if (decoded.isNull()) return std::nullopt;

    QByteArray encoded;
    QBuffer output(&encoded);
    if (!output.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&output, "png");
    if (!writer.write(pixelsOnly(decoded))) return std::nullopt;
    return toData(encoded);
}

}  // namespace quorvel
