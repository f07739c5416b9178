#include "kit/present/imageshaping.h"

#include "kit/rules/attachmentdelivery.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>
#include <QtEndian>

#include <cmath>

namespace kestrel::ImageShaping {

namespace {

constexpr double linkMaxPixel = 800;
constexpr double linkQuality = 0.55;

// The orientation tag of a TIFF-structured EXIF block, as the transformation that shows the
// image upright; none when the block holds no readable tag.
QImageIOHandler::Transformations exifOrientation(QByteArrayView tiff)
{
    if (tiff.size() < 8)
        return QImageIOHandler::TransformationNone;
    const bool little = tiff.startsWith("II");
    if (!little && !tiff.startsWith("MM"))
        return QImageIOHandler::TransformationNone;
    const auto u16 = [&](qsizetype at) -> int {
        return little ? qFromLittleEndian<quint16>(tiff.data() + at) : qFromBigEndian<quint16>(tiff.data() + at);
    };
    const auto u32 = [&](qsizetype at) -> quint32 {
        return little ? qFromLittleEndian<quint32>(tiff.data() + at) : qFromBigEndian<quint32>(tiff.data() + at);
    };
    if (u16(2) != 42)
        return QImageIOHandler::TransformationNone;
    const quint32 ifd = u32(4);
    if (ifd > quint32(tiff.size()) || tiff.size() - qsizetype(ifd) < 2)
        return QImageIOHandler::TransformationNone;
    const int entries = u16(ifd);
    for (int i = 0; i < entries; ++i) {
        const qsizetype entry = qsizetype(ifd) + 2 + qsizetype(i) * 12;
        if (entry + 12 > tiff.size())
            break;
        if (u16(entry) != 0x0112 || u16(entry + 2) != 3)
            continue;
        switch (u16(entry + 8)) {
        case 2: return QImageIOHandler::TransformationMirror;
        case 3: return QImageIOHandler::TransformationRotate180;
        case 4: return QImageIOHandler::TransformationFlip;
        case 5: return QImageIOHandler::TransformationFlipAndRotate90;
        case 6: return QImageIOHandler::TransformationRotate90;
        case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
        case 8: return QImageIOHandler::TransformationRotate270;
        default: return QImageIOHandler::TransformationNone;
        }
    }
    return QImageIOHandler::TransformationNone;
}

// The orientation a PNG's eXIf chunk gives; Qt's PNG reader does not apply it.
QImageIOHandler::Transformations pngOrientation(const QByteArray &data)
{
    static constexpr QByteArrayView signature("\x89PNG\r\n\x1a\n");
    if (!data.startsWith(signature))
        return QImageIOHandler::TransformationNone;
    for (qsizetype at = signature.size(); data.size() - at >= 12;) {
        const quint32 length = qFromBigEndian<quint32>(data.constData() + at);
        const QByteArrayView type(data.constData() + at + 4, 4);
        if (length > quint32(data.size() - at - 12))
            break;
        if (type == "eXIf")
            return exifOrientation(QByteArrayView(data.constData() + at + 8, qsizetype(length)));
        if (type == "IEND")
            break;
        at += 12 + qsizetype(length);
    }
    return QImageIOHandler::TransformationNone;
}

// Mirrors first, then the quarter turn, which together make every one of the eight orientations.
QImage transformed(QImage image, QImageIOHandler::Transformations orientation)
{
    const bool mirror = orientation & QImageIOHandler::TransformationMirror;
    const bool flip = orientation & QImageIOHandler::TransformationFlip;
    if (mirror || flip)
        image = image.mirrored(mirror, flip);
    if (orientation & QImageIOHandler::TransformationRotate90)
        image = image.transformed(QTransform().rotate(90));
    return image;
}

} // namespace

std::optional<QByteArray> shrink(const QByteArray &data, double maxPixel, double quality)
{
    if (data.isEmpty() || !(maxPixel >= 1))
        return std::nullopt;
    QBuffer source;
    source.setData(data);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    // The reader decodes straight to the bounded size where the format allows it, rather
    // than the full image first. Its size is before the orientation turns it; a quarter
    // turn swaps the sides, and the longer side is what is bounded either way.
    const QSize full = reader.size();
    if (full.isValid()) {
        const double longer = std::max(full.width(), full.height());
        if (longer > maxPixel) {
            const double scale = maxPixel / longer;
            reader.setScaledSize(QSize(std::max(1, int(std::lround(full.width() * scale))),
                                       std::max(1, int(std::lround(full.height() * scale)))));
        }
    }
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    if (reader.transformation() == QImageIOHandler::TransformationNone)
        image = transformed(std::move(image), pngOrientation(data));
    // A format that ignores the scaled size comes back whole; bound it here.
    if (std::max(image.width(), image.height()) > maxPixel)
        image = image.scaled(QSize(int(maxPixel), int(maxPixel)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // JPEG has no transparency: what was see-through shows on white, as it would in a viewer.
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = std::move(flat);
    }
    QByteArray out;
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    QImageWriter writer(&sink, "jpeg");
    writer.setQuality(std::clamp(int(std::lround(quality * 100)), 0, 100));
    if (!writer.write(image) || out.isEmpty())
        return std::nullopt;
    return out;
}

QByteArray shrinkForLink(const QByteArray &data)
{
    const auto shrunk = shrink(data, linkMaxPixel, linkQuality);
    return shrunk && shrunk->size() < data.size() ? *shrunk : data;
}

Wire::Request shrinkAttachments(const Wire::Request &request)
{
    Wire::Request copy = request;
    if (!copy.attachments)
        return copy;
    for (Attachment &attachment : *copy.attachments) {
        if (!attachment.mime.startsWith(u"image/"))
            continue;
        const auto decoded = AttachmentDelivery::decodedData(attachment);
        if (!decoded)
            continue;
        const auto shrunk = shrink(*decoded, linkMaxPixel, linkQuality);
        if (!shrunk || shrunk->size() >= decoded->size())
            continue;
        attachment.mime = QStringLiteral("image/jpeg");
        attachment.data = QString::fromLatin1(shrunk->toBase64());
    }
    return copy;
}

} // namespace kestrel::ImageShaping
