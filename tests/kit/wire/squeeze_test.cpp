#include "kit/wire/squeeze.h"

#include "kit/wire/security.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace kestrel::Wire {
namespace {

QByteArray jsonText(qsizetype size)
{
    QByteArray text = R"({"kind":"part","part":{"text":")";
    while (text.size() < size - 3)
        text += "the agent wrote a line ";
    text.truncate(size - 3);
    text += "\"}}";
    return text;
}

// Bytes with nothing for DEFLATE to find. Real payloads are JSON and never begin with the
// marker byte, so neither may these (one in 256 random payloads would).
QByteArray incompressible(qsizetype size)
{
    QByteArray bytes = Security::randomBytes(size);
    if (!bytes.isEmpty() && bytes.front() == Squeeze::marker)
        bytes[0] = '{';
    return bytes;
}

// zlib's own deflate in the given framing (negative window bits: raw).
QByteArray deflated(const QByteArray &data, int windowBits, int level = 6)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out(qsizetype(deflateBound(&s, uLong(data.size()))), Qt::Uninitialized);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.truncate(qsizetype(s.total_out));
    deflateEnd(&s);
    return out;
}

TEST(Squeeze, CompressesOnlyPayloadsOverTheThresholdThatShrink)
{
    struct Case {
        const char *what;
        QByteArray payload;
        bool compressed;
    };
    const Case cases[] = {
        {"empty", QByteArray(), false},
        {"4096 bytes of JSON", jsonText(4096), false},
        {"4097 bytes of JSON", jsonText(4097), true},
        {"1 MiB of JSON", jsonText(1 << 20), true},
        // Random bytes: nothing for DEFLATE to find. (Random base64 text does shrink, by about a quarter.)
        {"4097 random bytes", incompressible(4097), false},
        {"1 MiB random bytes", incompressible(1 << 20), false},
        // A large payload is judged by its start: a file's base64 shrinks by Huffman coding
        // alone, and one whose start does not shrink is sent as it is.
        {"a 1 MiB file as base64 in an event",
         R"({"kind":"file","data":")" + incompressible(3 << 18).toBase64() + R"("})", true},
        {"1 MiB whose first 64 KiB do not shrink", incompressible(64 * 1024) + jsonText((1 << 20) - 64 * 1024), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray out = Squeeze::compress(c.payload);
        if (c.compressed) {
            ASSERT_FALSE(out.isEmpty());
            EXPECT_EQ(out.front(), '\0');
            EXPECT_LT(out.size(), c.payload.size());
        } else {
            EXPECT_TRUE(out == c.payload);
        }
        EXPECT_EQ(Squeeze::decompress(out), c.payload);
    }
}

TEST(Squeeze, RandomBase64TextDoesShrink)
{
    const QByteArray text = Security::randomBytes(6000).toBase64();
    const QByteArray out = Squeeze::compress(text);
    EXPECT_EQ(out.front(), '\0');
    EXPECT_LT(out.size(), text.size() * 85 / 100);
}

TEST(Squeeze, DecompressPassesUnmarkedPayloadsAndInflatesAnyRawDeflate)
{
    const QByteArray json = jsonText(10000);
    struct Case {
        const char *what;
        QByteArray payload;
        std::optional<QByteArray> result;
    };
    const Case cases[] = {
        {"empty", QByteArray(), QByteArray()},
        {"plain JSON", R"({"kind":"done"})", QByteArray(R"({"kind":"done"})")},
        {"another writer's raw DEFLATE", '\0' + deflated(json, -15), json},
        {"empty raw DEFLATE stream", '\0' + deflated({}, -15), QByteArray()},
        {"marker alone", QByteArray(1, '\0'), std::nullopt},
        {"not DEFLATE", QByteArray(1, '\0') + "\xff\xfe garbage", std::nullopt},
        {"zlib-wrapped stream", '\0' + deflated(json, 15), std::nullopt},
        {"cut short", '\0' + deflated(json, -15).chopped(10), std::nullopt},
        {"bytes after the end of the stream", '\0' + deflated(json, -15) + "x", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Squeeze::decompress(c.payload), c.result);
    }
}

TEST(Squeeze, InflatingStopsAtTheLimit)
{
    const QByteArray zeros(100000, '\0');
    const QByteArray packed = '\0' + deflated(zeros, -15);
    EXPECT_EQ(Squeeze::decompress(packed, 100000), zeros);
    EXPECT_EQ(Squeeze::decompress(packed, 99999), std::nullopt);

    // Only a stream that inflates past the limit is told apart from a broken one.
    const struct {
        const char *what;
        QByteArray payload;
        qsizetype limit;
        bool overLimit;
    } cases[] = {
        {"fits", packed, 100000, false},
        {"past the limit", packed, 99999, true},
        {"cut short", packed.first(packed.size() / 2), 100000, false},
        {"not deflate", QByteArray("\0not deflate", 13), 100000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool overLimit = !c.overLimit;
        Squeeze::decompress(c.payload, c.limit, &overLimit);
        EXPECT_EQ(overLimit, c.overLimit);
    }
}

TEST(Squeeze, TheDefaultLimitIs64MiB)
{
    // A small payload that would inflate to one byte past the cap: a classic bomb, refused.
    const QByteArray bomb = '\0' + deflated(QByteArray(Squeeze::maxInflatedSize + 1, 'a'), -15, Z_BEST_SPEED);
    EXPECT_LT(bomb.size(), 1024 * 1024);
    EXPECT_EQ(Squeeze::decompress(bomb), std::nullopt);
    const QByteArray atCap = '\0' + deflated(QByteArray(Squeeze::maxInflatedSize, 'a'), -15, Z_BEST_SPEED);
    const auto inflated = Squeeze::decompress(atCap);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->size(), Squeeze::maxInflatedSize);
}

} // namespace
} // namespace kestrel::Wire
