// The base64 codec against Qt's: every length around the encoder's six-byte rounds and the
// decoder's groups, and every place a stranger can hide in the text.
#include "kit/core/base64.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

QByteArray encoded(const QByteArray &bytes)
{
    QByteArray text(Base64::encodedSize(bytes.size()), Qt::Uninitialized);
    Base64::encode(bytes, text.data());
    return text;
}

std::optional<QByteArray> decoded(QByteArrayView text)
{
    const qsizetype size = Base64::decodedSize(text);
    if (size < 0)
        return std::nullopt;
    QByteArray bytes(size, Qt::Uninitialized);
    if (!Base64::decode(text, bytes.data()))
        return std::nullopt;
    return bytes;
}

TEST(Base64, AgreesWithQtOnEveryLengthAndByte)
{
    QRandomGenerator generator(39);
    QList<qsizetype> sizes;
    for (qsizetype n = 0; n <= 50; ++n)
        sizes.append(n);
    sizes.append({255, 256, 257, 3 * 4096 + 1, 100000});
    for (const qsizetype n : sizes) {
        SCOPED_TRACE(n);
        QByteArray bytes(n, Qt::Uninitialized);
        for (qsizetype i = 0; i < n; ++i)
            bytes[i] = char(generator.bounded(256));
        const QByteArray text = encoded(bytes);
        EXPECT_EQ(text, bytes.toBase64());
        EXPECT_EQ(Base64::decodedSize(text), n);
        EXPECT_EQ(decoded(text), bytes);
    }
    QByteArray every(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        every[i] = char(i);
    EXPECT_EQ(encoded(every), every.toBase64());
    EXPECT_EQ(decoded(every.toBase64()), every);
}

TEST(Base64, RefusesAStrangerAnywhereAndMisplacedPadding)
{
    const QByteArray valid = QByteArray("any carnal pleasure, twelve").toBase64(); // 36 characters, no padding
    ASSERT_TRUE(decoded(valid));
    for (qsizetype at = 0; at < valid.size(); ++at) {
        for (const char c : {'=', '-', '_', ' ', '\n', '"', '\0', char(0x80), char(0xff)}) {
            SCOPED_TRACE(testing::Message() << "offset " << at << ", char " << int(uchar(c)));
            QByteArray bad = valid;
            bad[at] = c;
            // '=' in the last place is padding, which only shortens the answer.
            if (c == '=' && at == valid.size() - 1) {
                EXPECT_EQ(decoded(bad), decoded(valid)->chopped(1));
                continue;
            }
            EXPECT_FALSE(decoded(bad));
        }
    }
    for (const char *text : {"A", "AAE", "AAAAA", "AB===", "====", "A===", "AB=C", "A=BC", "AB==AAAA"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decoded(text));
    }
    EXPECT_EQ(Base64::decodedSize("AAE"), -1);
}

// What a padded group leaves over is not checked, as other decoders do not check it either:
// a peer's "QR==" stays readable.
TEST(Base64, IgnoresTheBitsPaddingLeavesOver)
{
    EXPECT_EQ(decoded("QQ=="), QByteArray("A"));
    EXPECT_EQ(decoded("QR=="), QByteArray("A"));
    EXPECT_EQ(decoded("QUJ="), QByteArray("AB"));
}

} // namespace
} // namespace kestrel
