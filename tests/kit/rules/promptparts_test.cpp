/*
 * Fixes how attachments become the JSON parts of a prompt. Images and PDFs turn into file parts
 * with a data URL, text is decoded and inlined, and the rest is refused with a message meant for
 * the user. Converting a list applies the same conversion in order and gives either all parts or
 * the first refusal.
 */
#include "kit/rules/promptparts.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Attachments carry their content as base64 text, so the helper encodes the raw bytes; cases that
// need a particular or a broken encoding build the struct directly.
Attachment attachment(const QString &name, const QString &mime, const QByteArray &bytes)
{
    return Attachment{QStringLiteral("id-") + name, name, mime, QString::fromLatin1(bytes.toBase64())};
}

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(PromptParts, TurnsEachAttachmentIntoOnePart)
{
    struct Case {
        const char *name;
        Attachment input;
        QJsonObject expected;
    };
    // The PDF row shows that the MIME type is recognised without regard to case yet passed on as
    // written. Inlined text gets a heading and a code fence tagged with the file's extension, "md"
    // for notes.md. In these raw strings "\n" is left for the JSON parser to turn into a line
    // break.
    const Case cases[] = {
        {"image keeps its base64 text", Attachment{QStringLiteral("1"), QStringLiteral("shot.png"), QStringLiteral("image/png"), QStringLiteral("iVBORw==")},
         object(R"({"type":"file","mime":"image/png","filename":"shot.png","url":"data:image/png;base64,iVBORw=="})")},
        {"pdf with its MIME type unchanged", attachment(QStringLiteral("doc.pdf"), QStringLiteral("Application/PDF"), "%PDF-1.7"),
         object(R"({"type":"file","mime":"Application/PDF","filename":"doc.pdf","url":"data:Application/PDF;base64,JVBERi0xLjc="})")},
        {"text is inlined", attachment(QStringLiteral("notes.md"), QStringLiteral("text/markdown"), "# Hi"),
         object(R"({"type":"text","text":"Attached file: notes.md\n```md\n# Hi\n```"})")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = PromptParts::part(c.input);
        ASSERT_TRUE(made.ok()) << made.error().message.toStdString();
        EXPECT_EQ(*made, c.expected);
    }
}

TEST(PromptParts, RefusesWithTheTextShownToTheUser)
{
    struct Case {
        const char *name;
        Attachment input;
        QString message;
    };
    // The limit is 1024 * 1024 = 1048576 bytes, and the first row exceeds it by one. Content that
    // isn't valid base64 gets the same message as an unsupported type, even when its MIME type is
    // that of an image.
    const Case cases[] = {
        {"too large", attachment(QStringLiteral("big.txt"), QStringLiteral("text/plain"), QByteArray(1048577, 'a')),
         QStringLiteral("big.txt is too large to send as text (limit 1024 KB).")},
        {"not base64", Attachment{QStringLiteral("1"), QStringLiteral("a.png"), QStringLiteral("image/png"), QStringLiteral("%%%%")},
         QStringLiteral("a.png isn't something the model can read. Send text files, images, or PDFs.")},
        {"unreadable", attachment(QStringLiteral("a.zip"), QStringLiteral("application/zip"), "PK\x03\x04"),
         QStringLiteral("a.zip isn't something the model can read. Send text files, images, or PDFs.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = PromptParts::part(c.input);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().message, c.message);
    }
}

TEST(PromptParts, TheFirstRefusalStopsTheWholeList)
{
    const Attachment good = attachment(QStringLiteral("a.txt"), QStringLiteral("text/plain"), "a");
    const Attachment bad = attachment(QStringLiteral("b.zip"), QStringLiteral("application/zip"), "b");
    const Attachment alsoBad = attachment(QStringLiteral("c.txt"), QStringLiteral("text/plain"), QByteArray(1048577, 'c'));

    const auto refused = PromptParts::parts({good, bad, alsoBad});
    ASSERT_FALSE(refused.ok());
    // Both later attachments would be refused, but for different reasons, so the message shows
    // that b.zip ended the conversion.
    EXPECT_EQ(refused.error().message, PromptParts::unreadableMessage(QStringLiteral("b.zip")));

    // An empty list is a success with no parts, not a refusal.
    const auto none = PromptParts::parts({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->isEmpty());

    const auto both = PromptParts::parts({good, good});
    ASSERT_TRUE(both.ok());
    // The size must hold before the first element is read. It also shows that the same attachment
    // given twice isn't merged into one part.
    ASSERT_EQ(both->size(), 2);
    EXPECT_EQ(both->at(0).toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text"));
}

} // namespace
} // namespace kestrel
