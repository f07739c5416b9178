#include "kit/present/imageshaping.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A picture with detail everywhere (smooth shading under fine noise), so a smaller JPEG
// really is smaller than its PNG.
QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27);
            line[x] = qRgb((x * 255 / width + noise) % 256, (y * 255 / height + noise) % 256, (noise * 8) % 256);
        }
    }
    return image;
}

QByteArray encode(const QImage &image, const char *format, int quality = -1,
                  QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setTransformation(transform);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return out;
}

QSize sizeOf(const QByteArray &jpeg)
{
    QImage image;
    EXPECT_TRUE(image.loadFromData(jpeg, "JPEG"));
    return image.size();
}

TEST(ImageShaping, BoundsTheLongerSideAndKeepsTheShape)
{
    const QByteArray png = encode(photo(4000, 3000), "PNG", 100); // stored, not squeezed: quick to make
    const QByteArray small = encode(photo(500, 400), "PNG");
    const struct {
        const char *name;
        const QByteArray &data;
        double maxPixel;
        QSize expected;
    } cases[] = {
        {"a photo for the composer", png, 1024, QSize(1024, 768)},
        {"a photo for a slow path", png, 800, QSize(800, 600)},
        {"an image within the bound", small, 1024, QSize(500, 400)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = ImageShaping::shrink(c.data, c.maxPixel, 0.7);
        ASSERT_TRUE(jpeg);
        EXPECT_TRUE(jpeg->startsWith("\xff\xd8")); // JPEG
        EXPECT_EQ(sizeOf(*jpeg), c.expected);
    }
}

TEST(ImageShaping, APhotoStoredSidewaysComesBackUpright)
{
    // Stored 400 wide and 300 high, to be shown turned a quarter: 300 by 400.
    const QByteArray sideways = encode(photo(400, 300), "JPEG", 90, QImageIOHandler::TransformationRotate90);
    const auto upright = ImageShaping::shrink(sideways, 200, 0.7);
    ASSERT_TRUE(upright);
    EXPECT_EQ(sizeOf(*upright), QSize(150, 200));
}

TEST(ImageShaping, WhatIsNoImageGivesNothing)
{
    EXPECT_FALSE(ImageShaping::shrink(QByteArray(), 800, 0.5));
    EXPECT_FALSE(ImageShaping::shrink("%PDF-1.7 not an image", 800, 0.5));
}

TEST(ImageShaping, TheLinkRuleKeepsWhatDoesNotGetSmaller)
{
    const QByteArray png = encode(photo(1600, 1200), "PNG");
    const QByteArray shrunk = ImageShaping::shrinkForLink(png);
    EXPECT_LT(shrunk.size(), png.size());
    EXPECT_EQ(sizeOf(shrunk), QSize(800, 600));

    // Already small and compressed hard: a new encoding would not be smaller.
    const QByteArray tiny = encode(photo(64, 48), "JPEG", 10);
    EXPECT_EQ(ImageShaping::shrinkForLink(tiny), tiny);
}

TEST(ImageShaping, OnlyImageAttachmentsThatShrinkAreRewritten)
{
    const QString png = QString::fromLatin1(encode(photo(1600, 1200), "PNG").toBase64());
    const QString tiny = QString::fromLatin1(encode(photo(64, 48), "JPEG", 10).toBase64());
    Wire::Request request(Wire::RequestKind::prompt);
    request.text = u"Look"_s;
    request.attachments = QList<Attachment>{
        {u"1"_s, u"shot.png"_s, u"image/png"_s, png},
        {u"2"_s, u"notes.txt"_s, u"text/plain"_s, QString::fromLatin1(QByteArray("plain words").toBase64())},
        {u"3"_s, u"doc.pdf"_s, u"application/pdf"_s, QString::fromLatin1(QByteArray("%PDF-1.7").toBase64())},
        {u"4"_s, u"broken.png"_s, u"image/png"_s, u"not base64!"_s},
        {u"5"_s, u"tiny.jpg"_s, u"image/jpeg"_s, tiny},
    };
    const Wire::Request shrunk = ImageShaping::shrinkAttachments(request);
    ASSERT_EQ(shrunk.attachments->size(), 5);
    const Attachment &image = shrunk.attachments->at(0);
    EXPECT_EQ(image.id, u"1"_s);
    EXPECT_EQ(image.name, u"shot.png"_s);
    EXPECT_EQ(image.mime, u"image/jpeg"_s);
    EXPECT_EQ(sizeOf(QByteArray::fromBase64(image.data.toLatin1())), QSize(800, 600));
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shrunk.attachments->at(i), request.attachments->at(i));
    }
    EXPECT_EQ(shrunk.text, request.text);

    const Wire::Request bare(Wire::RequestKind::prompt);
    EXPECT_EQ(ImageShaping::shrinkAttachments(bare), bare);
}

} // namespace
} // namespace kestrel
