/*
 * Checks that ImageShaping turns pictures into upright JPEGs within a size bound and leaves alone
 * what it can't make smaller. Inputs are built in memory: a helper paints a picture, encode()
 * turns it into PNG or JPEG bytes, and an orientation tag may be added. The tests then decode the
 * result and compare its size and, where turning or blending matters, single pixels. The last two
 * tests cover the rules on top of plain shrinking, for link data and for the attachments of a
 * request.
 */
#include "kit/present/imageshaping.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>

#include <zlib.h>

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
            // The fixed seed and the wrapping unsigned arithmetic draw the same picture on every
            // run. The top five bits give noise from 0 to 31, and times 8 that spreads blue over 0
            // to 248.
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
    // EXPECT rather than ASSERT, which needs a function returning void: a failed write is reported
    // and the caller still gets whatever bytes there are.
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
    // The expected sizes follow from the longer side: 1024 / 4000 = 0.256 takes 3000 to 768, and
    // 800 / 4000 = 0.2 takes it to 600. The 500 by 400 picture is under its bound and must not
    // grow.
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

// A PNG chunk with its length and checksum.
QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    QByteArray chunk(4, '\0');
    // The length counts the data alone, while the checksum covers type and data but not the
    // length. The 26 bytes of EXIF built below make a chunk of 4 + 4 + 26 + 4 = 38 bytes.
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    const QByteArray body = type + data;
    chunk += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))), crc.data());
    return chunk + crc;
}

// The PNG with an eXIf chunk whose orientation tag is `orientation`, in either byte order.
QByteArray withExifOrientation(QByteArray png, quint16 orientation, bool bigEndian)
{
    // The headers contain zero bytes, so their length is passed; without it the array would end at
    // the first zero.
    QByteArray tiff = bigEndian ? QByteArray("MM\0*\0\0\0\x08", 8) : QByteArray("II*\0\x08\0\0\0", 8);
    QByteArray entry(2 + 12 + 4, '\0');
    const auto put16 = [&](qsizetype at, quint16 v) {
        bigEndian ? qToBigEndian(v, entry.data() + at) : qToLittleEndian(v, entry.data() + at);
    };
    put16(0, 1);          // one entry
    put16(2, 0x0112);     // Orientation
    put16(4, 3);          // SHORT
    // Only 16 bits are written, so in big-endian order the 1 belongs in the later half of the
    // field, at 8. The orientation below needs no such shift: a SHORT fills the first two bytes of
    // its value field in either order.
    put16(6 + (bigEndian ? 2 : 0), 1); // count 1 (a 32-bit field)
    put16(10, orientation);
    tiff += entry;
    // A chunk starts with its 4-byte length, just before the type. Inserting there puts eXIf ahead
    // of the pixel data without splitting a chunk.
    const qsizetype idat = png.indexOf("IDAT") - 4;
    png.insert(idat, pngChunk("eXIf", tiff));
    return png;
}

// A picture whose top-left quarter is red and the rest blue: where the red lands tells
// which way it was turned.
QImage marked(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // The painter is a temporary that ends with this statement, so it has let go of the image
    // before the return.
    QPainter(&image).fillRect(0, 0, width / 2, height / 2, Qt::red);
    return image;
}

bool reddish(QRgb pixel)
{
    return qRed(pixel) > 200 && qBlue(pixel) < 60;
}

TEST(ImageShaping, APngWithAnExifOrientationComesBackUpright)
{
    const QByteArray plain = encode(marked(4000, 3000), "PNG");
    // Each point lies 100 pixels in from the corner where red should land, well away from the
    // colour edges. Orientation 6 moves the top-left quarter to the top right of a 768 by 1024
    // picture, so x is 768 - 100 = 668 and y is 100.
    const struct {
        const char *name;
        quint16 orientation;
        bool bigEndian;
        QSize size;
        QPoint red; // a point inside the red quarter of the result
    } cases[] = {
        {"no turn", 1, false, QSize(1024, 768), QPoint(100, 100)},
        {"a quarter turn clockwise", 6, false, QSize(768, 1024), QPoint(668, 100)},
        {"a quarter turn, Motorola order", 6, true, QSize(768, 1024), QPoint(668, 100)},
        {"upside down", 3, false, QSize(1024, 768), QPoint(924, 668)},
        {"a quarter turn back", 8, false, QSize(768, 1024), QPoint(100, 924)},
        {"mirrored", 2, false, QSize(1024, 768), QPoint(924, 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = ImageShaping::shrink(withExifOrientation(plain, c.orientation, c.bigEndian), 1024, 0.7);
        ASSERT_TRUE(jpeg);
        QImage image;
        ASSERT_TRUE(image.loadFromData(*jpeg, "JPEG"));
        EXPECT_EQ(image.size(), c.size);
        EXPECT_TRUE(reddish(image.pixel(c.red)));
    }
}

TEST(ImageShaping, SeeThroughPixelsLandOnWhite)
{
    QImage clear(300, 200, QImage::Format_ARGB32);
    // Qt::transparent is black with zero alpha, so merely dropping the alpha would give black. A
    // light pixel at x = 250 therefore shows that the picture was blended with white.
    clear.fill(Qt::transparent);
    QPainter(&clear).fillRect(0, 0, 100, 200, QColor(0, 0, 0, 255));
    const auto jpeg = ImageShaping::shrink(encode(clear, "PNG"), 1024, 0.9);
    ASSERT_TRUE(jpeg);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*jpeg, "JPEG"));
    EXPECT_EQ(image.size(), QSize(300, 200));
    EXPECT_GT(qGray(image.pixel(250, 100)), 245);
    EXPECT_LT(qGray(image.pixel(50, 100)), 10);
}

TEST(ImageShaping, AnAnimationGivesItsFirstFrame)
{
    // Two 2 by 2 frames: all red, then all blue.
    static const char gif[] =
        "GIF89a\x02\x00\x02\x00\xf0\x00\x00\xff\x00\x00\x00\x00\xff"
        "\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
        "\x21\xf9\x04\x00\x0a\x00\x00\x00\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x03\x04\x80\x02\x00"
        "\x21\xf9\x04\x00\x0a\x00\x00\x00\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x03\x4c\x92\x02\x00"
        "\x3b";
    const auto jpeg = ImageShaping::shrink(QByteArray(gif, sizeof gif - 1), 1024, 0.9);
    ASSERT_TRUE(jpeg);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*jpeg, "JPEG"));
    EXPECT_EQ(image.size(), QSize(2, 2));
    EXPECT_TRUE(reddish(image.pixel(0, 0)));
}

TEST(ImageShaping, APhotoStoredSidewaysComesBackUpright)
{
    // Stored 400 wide and 300 high, to be shown turned a quarter: 300 by 400.
    const QByteArray sideways = encode(photo(400, 300), "JPEG", 90, QImageIOHandler::TransformationRotate90);
    const auto upright = ImageShaping::shrink(sideways, 200, 0.7);
    ASSERT_TRUE(upright);
    // Upright, 300 by 400 is halved to 150 by 200; ignoring the turn would give 200 by 150.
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
    // The type changes with the data while id and name stay, so the JPEG travels under the name
    // shot.png.
    EXPECT_EQ(image.mime, u"image/jpeg"_s);
    EXPECT_EQ(sizeOf(QByteArray::fromBase64(image.data.toLatin1())), QSize(800, 600));
    // These stay as they were for different reasons: two are not images by type, one is called PNG
    // but holds no picture, and the last would not get smaller.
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
