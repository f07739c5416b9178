#include "kit/wire/lineframer.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Lines = QList<QByteArray>;

TEST(LineFramer, CutsLinesAcrossChunks)
{
    struct Case {
        const char *what;
        QList<QByteArray> chunks;
        QList<Lines> lines; // per chunk
        QByteArray left;
    };
    const Case cases[] = {
        {"two messages and half a third, then the rest",
         {"{\"a\":1}\n{\"b\":2}\n{\"c\"", ":3}\n"},
         {{"{\"a\":1}", "{\"b\":2}"}, {"{\"c\":3}"}},
         ""},
        {"two line feeds in a row give one empty line", {"x\n\ny\n"}, {{"x", "", "y"}}, ""},
        {"a carriage return stays on the line", {"{}\r\n"}, {{"{}\r"}}, ""},
        {"a lone line feed", {"\n"}, {{""}}, ""},
        {"nothing complete yet", {"abc", "def"}, {{}, {}}, "abcdef"},
        {"one byte at a time", {"a", "b", "\n", "c"}, {{}, {}, {"ab"}, {}}, "c"},
        {"a line feed that ends a chunk", {"abc\n", "def\n"}, {{"abc"}, {"def"}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LineFramer framer;
        for (qsizetype i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(framer.feed(c.chunks[i]), c.lines[i]) << "chunk " << i;
        EXPECT_EQ(framer.buffered(), c.left.size());
        EXPECT_FALSE(framer.overflowed());
    }
}

// The copy notes line feeds in blocks of 64 bytes and a byte-wise tail: a line feed at any
// offset of a block, in chunks cut at any size, with lines taken after each chunk or only
// after several, must give the lines a plain split gives.
TEST(LineFramer, FindsALineFeedAtEveryOffsetOfAChunk)
{
    for (qsizetype chunk : {1, 63, 64, 65, 127, 128, 129, 200, 255, 256, 1000}) {
        for (int appendsPerTake : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "chunks of " << chunk << ", lines taken after " << appendsPerTake);
            QByteArray stream;
            Lines expected;
            for (qsizetype length = 0; length <= 200; length += 7) { // lines end at every offset
                QByteArray line(length, 'x');
                for (qsizetype i = 0; i < length; i += 5)
                    line[i] = char('a' + i % 26);
                stream += line + '\n';
                expected.append(line);
            }
            stream += "tail";
            LineFramer framer;
            Lines got;
            int appended = 0;
            for (qsizetype at = 0; at < stream.size(); at += chunk) {
                framer.append(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)));
                if (++appended % appendsPerTake == 0) {
                    while (auto line = framer.nextLine())
                        got.append(*line);
                }
            }
            while (auto line = framer.nextLine())
                got.append(*line);
            EXPECT_EQ(got, expected);
            EXPECT_EQ(framer.buffered(), 4);
        }
    }
}

// The only line feed of a chunk, at each offset of the blocks the copy reads at once and of its
// tail, after a waiting start of the line: nothing else in the chunk can give it away.
TEST(LineFramer, FindsTheOnlyLineFeedOfAChunkAtEveryOffset)
{
    for (qsizetype offset = 0; offset < 300; ++offset) {
        SCOPED_TRACE(offset);
        LineFramer framer;
        EXPECT_TRUE(framer.feed("start").isEmpty());
        QByteArray chunk(300, 'x');
        chunk[offset] = '\n';
        const QList<QByteArray> lines = framer.feed(chunk);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines.first(), "start" + QByteArray(offset, 'x'));
        EXPECT_EQ(framer.buffered(), 300 - offset - 1);
    }
}

TEST(LineFramer, ALineOverTheLimitOverflowsAndNothingFollows)
{
    struct Case {
        const char *what;
        QList<QByteArray> chunks;
        Lines before; // lines returned before the overflow
    };
    const Case cases[] = {
        {"complete line one byte over", {"ok\n" + QByteArray(9, 'x') + "\nlater\n"}, {"ok"}},
        {"waiting line grows past it", {"ok\n12345", "6789"}, {"ok"}},
        {"chunk without a line feed past it", {"1234", "56789012"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LineFramer framer(8);
        Lines got;
        for (const auto &chunk : c.chunks)
            got += framer.feed(chunk);
        EXPECT_EQ(got, c.before);
        EXPECT_TRUE(framer.overflowed());
        EXPECT_EQ(framer.buffered(), 0);
        EXPECT_TRUE(framer.feed("short\n").isEmpty());
    }
}

TEST(LineFramer, ALineOfExactlyTheLimitPasses)
{
    LineFramer framer(8);
    EXPECT_EQ(framer.feed("1234"), Lines{});
    EXPECT_EQ(framer.feed("5678"), Lines{});
    EXPECT_EQ(framer.feed("\n12345678\n"), (Lines{"12345678", "12345678"}));
    EXPECT_FALSE(framer.overflowed());
}

TEST(LineFramer, RaisingTheLimitBetweenLinesOfOneChunkApplies)
{
    // The auth line and a large first sealed line may arrive in one chunk.
    LineFramer framer(8);
    framer.append(QByteArray("auth\n" + QByteArray(20, 's') + "\n"));
    EXPECT_EQ(framer.nextLine(), QByteArray("auth"));
    framer.setLimit(64);
    EXPECT_EQ(framer.nextLine(), QByteArray(20, 's'));
    EXPECT_EQ(framer.nextLine(), std::nullopt);
    EXPECT_FALSE(framer.overflowed());
}

TEST(LineFramer, ReleasingAfterALongLineKeepsOnlyWhatIsStillBuffered)
{
    LineFramer framer;
    const QByteArray line(4 * 1024 * 1024, 'x');
    const auto lines = framer.feed(QByteArray(line + "\npart"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_GE(framer.capacity(), line.size());
    framer.release();
    EXPECT_LT(framer.capacity(), 1024);
    EXPECT_EQ(framer.buffered(), 4);
    EXPECT_EQ(framer.feed("ial\nnext"), Lines{"partial"});
    framer.release();
    EXPECT_EQ(framer.feed("\n"), Lines{"next"});
}

// Small chunks are copied through the cache; the transport's 64 KiB reads of a long line go past it.
TEST(LineFramer, ALongLineInChunksComesOutWhole)
{
    QByteArray line(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < line.size(); ++i)
        line[i] = char('a' + i % 26);
    const QByteArray stream = line + "\nnext\n";
    for (qsizetype chunk : {4096, 65536, 65536 + 5}) {
        SCOPED_TRACE(chunk);
        LineFramer framer(line.size());
        Lines got;
        for (qsizetype at = 0; at < stream.size(); at += chunk)
            got += framer.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(chunk, stream.size() - at)));
        ASSERT_EQ(got.size(), 2);
        EXPECT_TRUE(got[0] == line);
        EXPECT_EQ(got[1], "next");
    }
}

// A large chunk onto a long line is copied in a head up to an aligned place in the buffer, whole
// blocks, and a tail: its only line feed, at any of those places and wherever the buffer's end
// falls, ends the line there and leaves the rest buffered.
TEST(LineFramer, FindsTheOnlyLineFeedOfALargeChunkOntoALongLine)
{
    constexpr qsizetype chunkSize = 40000;
    QList<qsizetype> offsets;
    for (qsizetype offset = 0; offset < 300; ++offset)
        offsets.append(offset);
    for (qsizetype offset = chunkSize - 300; offset < chunkSize; ++offset)
        offsets.append(offset);
    offsets.append(chunkSize / 2 + 3);
    for (qsizetype started : {LineFramer::longLine, LineFramer::longLine + 1, LineFramer::longLine + 17,
                              LineFramer::longLine + 31}) {
        QByteArray start(started, Qt::Uninitialized);
        for (qsizetype i = 0; i < start.size(); ++i)
            start[i] = char('a' + i % 26);
        for (qsizetype offset : offsets) {
            SCOPED_TRACE(testing::Message() << started << " bytes waiting, line feed at " << offset);
            LineFramer framer;
            EXPECT_TRUE(framer.feed(start).isEmpty());
            QByteArray chunk(chunkSize, 'x');
            chunk[offset] = '\n';
            const QList<QByteArray> lines = framer.feed(chunk);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first() == start + chunk.first(offset));
            EXPECT_EQ(framer.buffered(), chunkSize - offset - 1);
        }
    }
}

TEST(LineFramer, ALongLineLeavesWholeAndWhatFollowsItStays)
{
    const QByteArray first(LineFramer::longLine * 3, 'a'), second(LineFramer::longLine * 2 + 5, 'b');
    struct Case {
        const char *what;
        QList<QByteArray> chunks;
        Lines lines;
        QByteArray left;
    };
    const Case cases[] = {
        {"one long line", {first + "\n"}, {first}, ""},
        {"a long line and the start of the next in one chunk", {first + "\nnext"}, {first}, "next"},
        {"two long lines in one chunk", {first + "\n" + second + "\n"}, {first, second}, ""},
        {"a long line after a short one", {"short\n" + first.first(100), first.sliced(100) + "\nx"},
         {"short", first}, "x"},
        {"a long line, then one the length of the longLine mark", {first + "\n", QByteArray(LineFramer::longLine, 'c') + "\n"},
         {first, QByteArray(LineFramer::longLine, 'c')}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineFramer framer;
        Lines got;
        for (const QByteArray &chunk : c.chunks)
            got += framer.feed(chunk);
        EXPECT_TRUE(got == c.lines);
        EXPECT_EQ(framer.buffered(), c.left.size());
        EXPECT_EQ(framer.feed("\n").value(0), c.left);
    }
}

TEST(LineFramer, TheNextLongLineTakesTheRoomOfOneItsReaderLetGo)
{
    const QByteArray first(LineFramer::longLine * 4, 'a'), second(LineFramer::longLine * 3, 'b');
    LineFramer framer;
    const char *room = nullptr;
    {
        const Lines lines = framer.feed(QByteArray(first + "\n"));
        ASSERT_EQ(lines.size(), 1);
        room = lines[0].constData();
    }
    EXPECT_GE(framer.capacity(), first.size());
    const Lines lines = framer.feed(QByteArray(second + "\n"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0] == second);
    EXPECT_EQ(lines[0].constData(), room);

    // A line its reader still holds is never written over.
    const Lines third = framer.feed(QByteArray(first + "\n"));
    ASSERT_EQ(third.size(), 1);
    EXPECT_TRUE(lines[0] == second);
    EXPECT_TRUE(third[0] == first);

    framer.release();
    EXPECT_LT(framer.capacity(), 1024);
}

} // namespace
} // namespace kestrel
