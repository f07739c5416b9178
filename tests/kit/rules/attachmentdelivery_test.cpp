/*
 * Checks how an attachment is sorted into image, PDF, text, too large or unreadable, and how text
 * is then put into a prompt. Raw bytes go through classify() with a type and a file name; an
 * Attachment carries base64 text, which has to decode strictly before its type counts. Text
 * results hold the decoded string, and promptText() wraps such a string in a Markdown code fence.
 * The tests are tables of independent cases, so a new rule usually means a new row.
 */
#include "kit/rules/attachmentdelivery.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Kind = AttachmentDelivery::Kind;

TEST(AttachmentDelivery, ClassifiesByTypeNameAndContent)
{
    const QByteArray hello("hello\n");
    const QByteArray twoMiB(2 * 1048576, 'a');
    // The limit is inclusive: exactly this many bytes is still text, and one more is too large.
    const QByteArray exactlyLimit(AttachmentDelivery::maxTextBytes, 'a');
    const QByteArray overLimit(AttachmentDelivery::maxTextBytes + 1, 'a');
    // A lone 0xE9 opens a three-byte UTF-8 sequence that never continues, so even a text type
    // cannot make this readable.
    const QByteArray latin1("caf\xE9");
    // The length is given because the constructor would otherwise stop at the NUL and keep only
    // "a".
    const QByteArray withNul("a\0b", 3);
    // A two-byte character cut by the end of the 8192-byte window.
    const QByteArray cutAtWindow = QByteArray(AttachmentDelivery::sniffBytes - 1, 'a') + "\xC3\xA9";
    // The NUL sits at index 8192, the first byte past the window, so sniffing misses it. As NUL is
    // valid UTF-8, the content still counts as text.
    const QByteArray nulAfterWindow = QByteArray(AttachmentDelivery::sniffBytes, 'a') + QByteArray(1, '\0');
    struct Case {
        const char *name;
        // Compared without regard to case and without parameters, so "APPLICATION/PDF; name=x" is
        // a PDF. An empty type leaves the decision to name and content, but a single blank counts
        // as an unknown type and is not sniffed.
        QString mime;
        // A known text name or extension wins over a type such as application/zip. Only the last
        // path component counts, so "a.txt/b" has no extension, and neither has ".txt".
        QString file;
        QByteArray data;
        Kind expected;
    };
    // Once type or name says text, a NUL is allowed, but the size limit and strict UTF-8 still
    // apply: C0 80 is overlong, ED A0 80 encodes a surrogate, and E2 82 lacks its third byte.
    // Content of unknown type must pass the sniff instead, where a NUL, emptiness or 2 MiB makes
    // it unreadable rather than too large. Image types are settled first, so image/svg+xml does
    // not fall under the +xml text rule.
    const Case cases[] = {
        {"image", QStringLiteral("image/png"), QStringLiteral("a.png"), QByteArray("\x89PNG"), Kind::image},
        {"svg is an image", QStringLiteral("image/svg+xml"), QStringLiteral("a.svg"), hello, Kind::image},
        {"pdf with parameter", QStringLiteral("APPLICATION/PDF; name=x"), QStringLiteral("x"), QByteArray("%PDF"), Kind::pdf},
        {"text with charset", QStringLiteral("text/plain; charset=utf-8"), QStringLiteral("a"), hello, Kind::text},
        {"vendor json", QStringLiteral("application/vnd.api+json"), QStringLiteral("a"), hello, Kind::text},
        {"something xml", QStringLiteral("application/something+xml"), QStringLiteral("a"), hello, Kind::text},
        {"listed type", QStringLiteral("application/x-shellscript"), QStringLiteral("run"), hello, Kind::text},
        {"extension over octet-stream", QStringLiteral("application/octet-stream"), QStringLiteral("README.MD"), withNul, Kind::text},
        {"Dockerfile by name", QString(), QStringLiteral("Dockerfile"), withNul, Kind::text},
        {"dockerfile by extension", QString(), QStringLiteral("build.dockerfile"), withNul, Kind::text},
        {"2 MiB txt", QStringLiteral("text/plain"), QStringLiteral("big.txt"), twoMiB, Kind::tooLarge},
        {"2 MiB unknown", QString(), QStringLiteral("big.bin"), twoMiB, Kind::unreadable},
        {"zip named .txt goes by its name", QStringLiteral("application/zip"), QStringLiteral("a.txt"), hello, Kind::text},
        {"zip of valid UTF-8", QStringLiteral("application/zip"), QStringLiteral("a.zip"), hello, Kind::unreadable},
        {"NUL in txt", QStringLiteral("text/plain"), QStringLiteral("a.txt"), withNul, Kind::text},
        {"NUL in unknown", QString(), QStringLiteral("a"), withNul, Kind::unreadable},
        {"NUL past the window", QString(), QStringLiteral("a"), nulAfterWindow, Kind::text},
        {"latin-1", QStringLiteral("text/plain"), QStringLiteral("a.txt"), latin1, Kind::unreadable},
        {"empty text/plain", QStringLiteral("text/plain"), QStringLiteral("a"), QByteArray(), Kind::text},
        {"empty unknown", QString(), QStringLiteral("a"), QByteArray(), Kind::unreadable},
        {"exactly the limit", QStringLiteral("text/plain"), QStringLiteral("a"), exactlyLimit, Kind::text},
        {"one byte more", QStringLiteral("text/plain"), QStringLiteral("a"), overLimit, Kind::tooLarge},
        {"unknown utf-8", QStringLiteral("application/octet-stream"), QStringLiteral("data"), hello, Kind::text},
        {"window cuts a character", QString(), QStringLiteral("a"), cutAtWindow, Kind::text},
        {"parameter first", QStringLiteral(";text/plain"), QStringLiteral("a"), hello, Kind::text},
        {"blank type is a type", QStringLiteral(" "), QStringLiteral("a"), hello, Kind::unreadable},
        {"hidden file has no extension", QStringLiteral("application/x-foo"), QStringLiteral(".txt"), hello, Kind::unreadable},
        {"extension of the last component", QStringLiteral("application/x-foo"), QStringLiteral("a.txt/b"), hello, Kind::unreadable},
        {"overlong encoding", QStringLiteral("text/plain"), QStringLiteral("a"), QByteArray("\xC0\x80"), Kind::unreadable},
        {"surrogate encoded", QStringLiteral("text/plain"), QStringLiteral("a"), QByteArray("\xED\xA0\x80"), Kind::unreadable},
        {"cut at the end", QStringLiteral("text/plain"), QStringLiteral("a"), QByteArray("ab\xE2\x82"), Kind::unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttachmentDelivery::classify(c.mime, c.file, c.data).kind, c.expected);
    }
}

TEST(AttachmentDelivery, TextCarriesTheDecodedContentExactly)
{
    // The literal is split because c, a and f are hex digits and would be read as part of the \xBF
    // escape.
    const QByteArray bytes("\xEF\xBB\xBF" "caf\xC3\xA9\r\n");
    // The byte order mark survives as U+FEFF and the CRLF is not normalised.
    EXPECT_EQ(AttachmentDelivery::classify(u"text/plain", u"a.txt", bytes),
              AttachmentDelivery::textOf(QStringLiteral("\uFEFFcaf\u00E9\r\n")));
    EXPECT_EQ(AttachmentDelivery::classify(u"text/plain", u"a.txt", QByteArray()), AttachmentDelivery::textOf(QString()));
    // Shows that equality looks at the text; otherwise the comparisons above would prove only the
    // kind.
    EXPECT_NE(AttachmentDelivery::textOf(QStringLiteral("a")), AttachmentDelivery::textOf(QStringLiteral("b")));
}

TEST(AttachmentDelivery, AttachmentDataMustBeStrictBase64)
{
    struct Case {
        const char *name;
        QString mime;
        QString data;
        // The whole value is compared, and refused data gives the default one whatever the type
        // says.
        AttachmentDelivery expected;
    };
    // Qt's default decoding skips illegal characters, so a lenient decoder would accept several of
    // these rows. Length alone is no test either: "aA==aGk=" has eight characters, but its padding
    // stands in the middle. Plain "aGk=" decodes to "hi", and without its "=" it is refused.
    const Case cases[] = {
        {"text", QStringLiteral("text/plain"), QStringLiteral("aGk="), AttachmentDelivery::textOf(QStringLiteral("hi"))},
        {"image", QStringLiteral("image/png"), QStringLiteral("iVBORw=="), {AttachmentDelivery::Kind::image, {}}},
        {"empty", QStringLiteral("text/plain"), QString(), AttachmentDelivery::textOf(QString())},
        {"not base64", QStringLiteral("image/png"), QStringLiteral("not base64!"), {}},
        {"unpadded", QStringLiteral("text/plain"), QStringLiteral("aGk"), {}},
        {"line break", QStringLiteral("text/plain"), QStringLiteral("aGlo\naGlo"), {}},
        {"blank", QStringLiteral("text/plain"), QStringLiteral("aGlo aGk="), {}},
        {"padding inside", QStringLiteral("text/plain"), QStringLiteral("aA==aGk="), {}},
        {"url alphabet", QStringLiteral("text/plain"), QStringLiteral("-_-_"), {}},
        {"non-ASCII", QStringLiteral("text/plain"), QStringLiteral("a\u00E9k="), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The name a.bin does not mark the data as text, which leaves the decision to the type.
        const Attachment attachment{QStringLiteral("id"), QStringLiteral("a.bin"), c.mime, c.data};
        EXPECT_EQ(AttachmentDelivery::classify(attachment), c.expected);
    }
}

TEST(AttachmentDelivery, PromptTextFencesBeyondTheLongestBacktickRun)
{
    struct Case {
        QString name;
        QString text;
        QString expected;
    };
    // The fence is one backtick longer than the longest run in the text, and at least three, so
    // the content cannot close it early: a run of five gets six, while runs of two and one get
    // three. The extension follows in lower case, or nothing for Makefile. A final newline is not
    // doubled, and empty text leaves one blank line.
    const Case cases[] = {
        {QStringLiteral("a.txt"), QStringLiteral("x"), QStringLiteral("Attached file: a.txt\n```txt\nx\n```")},
        {QStringLiteral("A.MD"), QStringLiteral("x\n"), QStringLiteral("Attached file: A.MD\n```md\nx\n```")},
        {QStringLiteral("Makefile"), QStringLiteral("all:"), QStringLiteral("Attached file: Makefile\n```\nall:\n```")},
        {QStringLiteral("a.md"), QStringLiteral("```sh\nls\n```"), QStringLiteral("Attached file: a.md\n````md\n```sh\nls\n```\n````")},
        {QStringLiteral("a.md"), QStringLiteral("`````"), QStringLiteral("Attached file: a.md\n``````md\n`````\n``````")},
        {QStringLiteral("a.md"), QStringLiteral("`` ` ``"), QStringLiteral("Attached file: a.md\n```md\n`` ` ``\n```")},
        {QStringLiteral("a.txt"), QString(), QStringLiteral("Attached file: a.txt\n```txt\n\n```")},
    };
    for (const Case &c : cases) {
        // The rows have no label, so the text itself identifies a failing one.
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(AttachmentDelivery::promptText(c.name, c.text), c.expected);
    }
}

} // namespace
} // namespace kestrel
