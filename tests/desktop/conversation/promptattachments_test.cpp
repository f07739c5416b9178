/*
 * Checks how files, images and pasted text become a prompt's attachments, when they are refused,
 * and how the accepted ones are written for sending. The fixture writes real files to a temporary
 * folder for addFile, while images, pastes and ready-made items go straight in; the tests then
 * read back items(), error() or wireAttachments(). A refusal adds no item and leaves its message
 * in error(), and a later success does not clear that message, so the order of calls within a test
 * matters.
 */
#include "desktop/conversation/promptattachments.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A line break at the very end closes a line without opening another: "a\n" is 1 and "a\n\n" is 2.
// "\r\n" counts as one break, and U+2028 and U+0085 break lines too. Length plays no part, so 900
// characters without a break are one line.
TEST(LineCount, CountsLinesAsAPersonReadsThem)
{
    const struct {
        QString text;
        int lines;
    } cases[] = {
        {u""_s, 0},        {u"a"_s, 1},           {u"a\n"_s, 1},        {u"a\n\n"_s, 2},
        {u"\n"_s, 0},      {u"a\r\nb"_s, 2},      {u"a\r\n"_s, 1},      {u"a\u2028b\u0085c"_s, 3},
        {u"\n\nb"_s, 3},   {QString(900, u'x'), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(lineCount(c.text), c.lines);
    }
}

class PromptAttachmentsTest : public ::testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros need a function returning void. The file is closed
    // when the local QFile goes out of scope, so its bytes are on disk by the time the caller uses
    // the path.
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    static QByteArray png(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(40, 90, 160));
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "PNG").write(image);
        return out;
    }

    // GoogleTest builds a new fixture for each test, so neither files nor attachments carry over.
    // The folder is deleted with the fixture.
    QTemporaryDir dir;
    PromptAttachments attachments;
};

TEST_F(PromptAttachmentsTest, FilesAreAddedOrRefusedWithTheirMessage)
{
    // The text limit is inclusive: 1024 * 1024 = 1048576 bytes pass and one more is refused. The
    // archive's bytes carry an explicit length of 7 because they contain a zero byte, at which the
    // constructor would otherwise stop after four.
    const struct {
        const char *name;
        QString file;
        QByteArray bytes;
        std::optional<QString> mime; // added with this type, or refused
        QString error;
    } cases[] = {
        {"text at the limit", u"big.txt"_s, QByteArray(1048576, 'a'), u"text/plain"_s, {}},
        {"text over the limit", u"bigger.txt"_s, QByteArray(1048577, 'a'), {},
         u"bigger.txt is too large to send as text (limit 1024 KB)."_s},
        {"text without an extension", u"notes"_s, QByteArray("plain words\n"), u"application/octet-stream"_s, {}},
        {"a PDF", u"paper.pdf"_s, QByteArray("%PDF-1.7\n") + QByteArray(4096, '\x01'), u"application/pdf"_s, {}},
        {"an archive", u"bundle.zip"_s, QByteArray("PK\x03\x04\x00\x01\x02", 7), {},
         u"bundle.zip isn't something the model can read. Send text files, images, or PDFs."_s},
        {"an image name without an image", u"fake.png"_s, QByteArray("not really"), {},
         u"That file isn't an image this app can read."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Items accepted by an earlier case would otherwise upset both the size check and the
        // emptiness check below.
        attachments.clear();
        attachments.addFile(write(c.file, c.bytes));
        if (c.mime) {
            ASSERT_EQ(attachments.items().size(), 1);
            const auto &item = attachments.items().front();
            EXPECT_EQ(item.name, c.file);
            EXPECT_EQ(item.mime, *c.mime);
            EXPECT_EQ(item.data, c.bytes);
            EXPECT_FALSE(item.pasted);
        } else {
            EXPECT_TRUE(attachments.items().isEmpty());
            EXPECT_EQ(attachments.error(), c.error);
        }
    }
    // This file is never written, so opening it fails; the message gives the bare name without its
    // folder.
    attachments.addFile(dir.filePath(u"missing.txt"_s));
    EXPECT_EQ(attachments.error(), u"Couldn't read missing.txt."_s);
}

// The longer side is brought down to 1024 and the shape is kept: 1024 / 4000 = 0.256, and 3000 *
// 0.256 = 768. The name stays photo.png although the data is now JPEG, so the type has to be read
// from mime, not from the extension.
TEST_F(PromptAttachmentsTest, APhotoBecomesABoundedJpegUnderItsOwnName)
{
    attachments.addFile(write(u"photo.png"_s, png(4000, 3000)));
    ASSERT_EQ(attachments.items().size(), 1);
    const auto &item = attachments.items().front();
    EXPECT_EQ(item.name, u"photo.png"_s);
    EXPECT_EQ(item.mime, u"image/jpeg"_s);
    EXPECT_EQ(QImage::fromData(item.data, "JPEG").size(), QSize(1024, 768));
    EXPECT_FALSE(item.thumbnail.isNull());

    attachments.addImage(png(10, 10), u"pasted.jpg"_s);
    EXPECT_EQ(attachments.items().back().name, u"pasted.jpg"_s);
}

TEST_F(PromptAttachmentsTest, TheMessageTotalIsAHardLimit)
{
    // Ready-made items spare the test from writing files of many megabytes. The size doubles as
    // the id, which keeps the three items distinct.
    const auto item = [](qsizetype bytes) {
        return PromptAttachments::Item{QString::number(bytes), u"a.pdf"_s, u"application/pdf"_s, QByteArray(bytes, 'p'), {}, false};
    };
    attachments.append(item(15 * 1048576));
    attachments.append(item(5 * 1048576));
    EXPECT_EQ(attachments.items().size(), 2) << "exactly 20 MB is allowed";
    EXPECT_FALSE(attachments.error());
    // 15 + 5 MB already fill the 20 MB, so a single byte more is refused and the two earlier items
    // stay.
    attachments.append(item(1));
    EXPECT_EQ(attachments.items().size(), 2);
    EXPECT_EQ(attachments.error(), u"That would exceed the 20 MB limit for one message."_s);
}

TEST_F(PromptAttachmentsTest, PastedTextsAreNumberedByThoseStillPresent)
{
    attachments.addPastedText(u"first"_s);
    attachments.addPastedText(u"second"_s);
    ASSERT_EQ(attachments.items().size(), 2);
    EXPECT_EQ(attachments.items()[0].name, u"Pasted text.txt"_s);
    EXPECT_EQ(attachments.items()[1].name, u"Pasted text 2.txt"_s);
    // One pasted text remains after this, so the next is again number 2. Both items then carry the
    // same name, and the id is what tells them apart.
    attachments.remove(attachments.items()[0].id);
    attachments.addPastedText(u"third\nline"_s);
    ASSERT_EQ(attachments.items().size(), 2);
    EXPECT_EQ(attachments.items()[1].name, u"Pasted text 2.txt"_s);
    EXPECT_NE(attachments.items()[0].id, attachments.items()[1].id);
    EXPECT_EQ(attachments.items()[1].lineCount(), 2);
    EXPECT_TRUE(attachments.items()[1].pasted);
    EXPECT_EQ(attachments.items()[1].mime, u"text/plain"_s);

    // One character over the limit; x takes one byte in UTF-8, so characters and bytes agree here.
    attachments.addPastedText(QString(1048577, u'x'));
    EXPECT_EQ(attachments.error(), u"That paste is too large to send (limit 1024 KB)."_s);
}

// The host shows each refusal, so one repeated word for word must still be announced.
TEST_F(PromptAttachmentsTest, EveryRefusalIsAnnouncedAndTheLastMessageStays)
{
    // The spy records only what is emitted after it is made, so it must exist before the first
    // refusal.
    QSignalSpy refused(&attachments, &PromptAttachments::refused);
    const QString bad = write(u"fake.jpg"_s, "nope");
    attachments.addFile(bad);
    attachments.addFile(bad);
    ASSERT_EQ(refused.size(), 2);
    EXPECT_EQ(refused[1][0].toString(), u"That file isn't an image this app can read."_s);

    // An accepted item neither clears the old message nor emits refused, hence the count still at
    // 2.
    attachments.addPastedText(u"fine"_s);
    EXPECT_EQ(attachments.items().size(), 1);
    EXPECT_EQ(attachments.error(), u"That file isn't an image this app can read."_s);
    EXPECT_EQ(refused.size(), 2);
}

TEST_F(PromptAttachmentsTest, TheWireFormIsBase64InOrder)
{
    // The accented letter takes two bytes in UTF-8, so this text also shows which encoding is used
    // before Base64.
    attachments.addPastedText(u"héllo"_s);
    attachments.addFile(write(u"a.md"_s, "# A"));
    const QList<Attachment> wire = attachments.wireAttachments();
    ASSERT_EQ(wire.size(), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto &item = attachments.items()[i];
        EXPECT_EQ(wire[i], (Attachment{item.id, item.name, item.mime, QString::fromLatin1(item.data.toBase64())}));
    }
    EXPECT_EQ(QByteArray::fromBase64(wire[0].data.toLatin1()), u"héllo"_s.toUtf8());
    // QUuid::fromString gives a null id for malformed text, so this checks that the id is a
    // well-formed UUID.
    EXPECT_EQ(QUuid::fromString(wire[0].id).isNull(), false);
    attachments.clear();
    EXPECT_TRUE(attachments.wireAttachments().isEmpty());
}

} // namespace
} // namespace kestrel
