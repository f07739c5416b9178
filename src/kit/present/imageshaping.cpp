#include "kit/present/imageshaping.h"

#include "kit/rules/attachmentdelivery.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <cmath>

namespace kestrel::ImageShaping {

namespace {

constexpr double linkMaxPixel = 800;
constexpr double linkQuality = 0.55;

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
