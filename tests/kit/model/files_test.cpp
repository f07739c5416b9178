/*
 * Checks how a project's files are classified, read, listed and located. FileKind combines a
 * path's extension with the form in which the content arrived, and FileContent uses it to derive
 * its own kind. FileEntry has two ways of sorting a listing, which must agree. ProjectPath first
 * works on path text alone, then in the fixture on a real directory tree, where symbolic links
 * could lead out of the project.
 */
#include "kit/model/filecontent.h"
#include "kit/model/fileentry.h"
#include "kit/model/filekind.h"
#include "kit/model/projectpath.h"
#include "recordtest.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <random>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;

// The extension, compared without regard to case, only suggests a kind; the content must have come
// in the matching form. Images, PDF, audio and video need data, while Markdown, HTML and SVG need
// text, and a mismatch or nothing read gives binary. Only the last path component counts: the dot
// in "a.b/c" is not an extension, and the trailing slash of "dir/pic.jpeg/" is ignored.
TEST(FileKind, FromPathAndWhatWasRead)
{
    struct Case {
        const char *path;
        bool text, data;
        FileKind expected;
    } cases[] = {
        {"photo.PNG", false, true, FileKind::image},   {"photo.PNG", true, false, FileKind::binary},
        {"doc.pdf", false, true, FileKind::pdf},       {"doc.pdf", true, false, FileKind::binary},
        {"song.flac", false, true, FileKind::audio},   {"clip.mov", false, true, FileKind::video},
        {"clip.mov", false, false, FileKind::binary},  {"notes.md", true, false, FileKind::markdown},
        {"notes.md", false, false, FileKind::binary},  {"notes.MDX", true, false, FileKind::markdown},
        {"README", true, false, FileKind::text},       {"page.HTM", true, false, FileKind::html},
        {"drawing.svg", true, false, FileKind::svg},   {"drawing.svg", false, true, FileKind::binary},
        {"a.b/c", true, false, FileKind::text},        {"dir/pic.jpeg/", false, true, FileKind::image},
        {"archive.tar.gz", false, true, FileKind::binary}, {"trailing.", true, false, FileKind::text},
    };
    for (const Case &c : cases) {
        // The same path appears in several rows, so the trace needs both flags to tell which row
        // failed.
        SCOPED_TRACE(::testing::Message() << c.path << " text=" << c.text << " data=" << c.data);
        EXPECT_EQ(FileKind::of(QString::fromUtf8(c.path), c.text, c.data), c.expected);
    }
}

TEST(FileKind, MediaAndRendered)
{
    EXPECT_TRUE(FileKind::isMedia(u"a/b/c.PDF"));
    EXPECT_TRUE(FileKind::isMedia(u"x.icns"));
    EXPECT_FALSE(FileKind::isMedia(u"c.svg"));
    // A bare "png" is a file name without an extension, so it is not media.
    EXPECT_FALSE(FileKind::isMedia(u"png"));
    // These sizes are fixed on purpose: adding an extension to one of the sets means changing the
    // number here too.
    EXPECT_EQ(FileKind::imageExtensions().size(), 12);
    EXPECT_EQ(FileKind::audioExtensions().size(), 9);
    EXPECT_EQ(FileKind::videoExtensions().size(), 3);
    const QSet<FileKind> rendered{FileKind::svg, FileKind::html, FileKind::markdown};
    // The loop relies on the enumerators being consecutive, with image the lowest and binary the
    // highest. A kind with a value outside that range would not be checked.
    for (int v = FileKind::image; v <= FileKind::binary; ++v) {
        const FileKind kind(static_cast<FileKind::Value>(v));
        EXPECT_EQ(kind.isRendered(), rendered.contains(kind)) << v;
    }
    EXPECT_LT(FileKind(FileKind::image), FileKind(FileKind::binary));
}

TEST(FileContent, ReadsStrictlyAndDerivesKind)
{
    const auto media = decoded<FileContent>(R"({"path":"a.png","size":4,"data":"AAEC/w=="})");
    // The length is given explicitly because the first byte is zero, and a plain C string would
    // end there.
    EXPECT_EQ(media.data, QByteArray("\x00\x01\x02\xff", 4));
    // Nothing in the JSON names a kind. It follows from the .png path together with the presence
    // of data.
    EXPECT_EQ(media.kind(), FileKind::image);
    test::expectRoundTrip<FileContent>(R"({"path":"a.png","size":4,"data":"AAEC/w=="})");
    test::expectRoundTrip<FileContent>(R"({"path":"a.c","size":2,"text":"x\n","truncated":false,"version":"ab"})");
    for (const char *text : {
             R"({"path":"a.c"})",
             R"({"size":1})",
             R"({"path":"a.c","size":1.5})",
             R"({"path":"a.png","size":1,"data":"AAE"})",  // base64 needs its padding
             R"({"path":"a.png","size":1,"data":"A A="})",
             R"({"path":"a.c","size":1,"truncated":"no"})",
         }) {
        test::expectUnreadable<FileContent>(text);
    }
}

// Content is editable when text and a version are present and it is not marked truncated. An
// absent truncated flag counts as whole, but an absent version rules editing out, and so does
// media, which has data in place of text.
TEST(FileContent, Editable)
{
    struct Case {
        const char *name;
        FileContent content;
        bool editable;
    } cases[] = {
        {"whole text with version", {.path = u"a"_s, .text = u"x"_s, .version = u"v"_s}, true},
        {"explicitly not truncated", {.path = u"a"_s, .text = u"x"_s, .truncated = false, .version = u"v"_s}, true},
        {"truncated", {.path = u"a"_s, .text = u"x"_s, .truncated = true, .version = u"v"_s}, false},
        {"no version", {.path = u"a"_s, .text = u"x"_s}, false},
        {"media", {.path = u"a.png"_s, .data = QByteArray("x"), .version = u"v"_s}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.content.editable(), c.editable);
    }
}

TEST(FileEntry, ReadsStrictly)
{
    test::expectRoundTrip<FileEntry>(
        R"({"path":"src/a.c","name":"a.c","directory":false,"size":12,"ignored":false,"status":"modified"})");
    test::expectUnreadable<FileEntry>(R"({"path":"src","name":"src"})");
    test::expectUnreadable<FileEntry>(R"({"path":"src","name":"src","directory":"true"})");
    // A size must be a whole number, so a fraction is refused and not cut to zero.
    test::expectUnreadable<FileEntry>(R"({"path":"src","name":"src","directory":true,"size":-0.5})");
}

// Directories come first, then names compare without regard to case and with runs of digits as
// numbers: A2, a9, a10, where plain text order would put a10 before a9.
TEST(FileEntry, DirectoriesFirstInFinderOrder)
{
    const auto entry = [](const char *name, bool directory) {
        return FileEntry{.path = QString::fromUtf8(name), .name = QString::fromUtf8(name), .directory = directory};
    };
    QList<FileEntry> listing{entry("b.txt", false), entry("Alpha", true), entry("a10.txt", false),
                             entry("a9.txt", false), entry("beta", true),  entry("A2.txt", false)};
    // The copy is taken before the first sort, so both ways of sorting start from the same
    // unsorted list.
    QList<FileEntry> keyed = listing;
    std::stable_sort(listing.begin(), listing.end(), FileEntry::directoriesFirst);
    FileEntry::sortForListing(keyed);
    for (const QList<FileEntry> *sorted : {&listing, &keyed}) {
        QStringList names;
        for (const FileEntry &e : *sorted)
            names.append(e.name);
        EXPECT_EQ(names, (QStringList{u"Alpha"_s, u"beta"_s, u"A2.txt"_s, u"a9.txt"_s, u"a10.txt"_s, u"b.txt"_s}));
    }

    // Names equal without regard to case are not ordered before each other.
    EXPECT_FALSE(FileEntry::directoriesFirst(entry("Read", false), entry("read", false)));
    // With the opposite direction false as well, the two names are equivalent, and a stable sort
    // leaves them as they came.
    EXPECT_FALSE(FileEntry::directoriesFirst(entry("read", false), entry("Read", false)));
    // std::stable_sort needs a strict ordering. A comparator that returned true for equal entries
    // would make its behaviour undefined.
    EXPECT_FALSE(FileEntry::directoriesFirst(entry("a", false), entry("a", false)));
}

// A whole listing is sorted from keys built without the collator when every name is plain
// ASCII; the order must be the collator's, ties (case, leading zeros) left as they came.
TEST(FileEntry, ListingOrderIsTheCollatorsForAnyName)
{
    // Letters come in both cases and punctuation from both sides of the letters in ASCII, where
    // byte order and collation order are most likely to part.
    const QString alphabet = u"aAbBzZ_0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^`{|}~"_s;
    // The seed is fixed, and the standard defines the numbers mt19937 yields, so a failing list
    // comes out the same on the next run.
    std::mt19937 random(39);
    const auto randomName = [&] {
        QString name;
        // Names have one to ten characters, short enough for ties and shared beginnings to turn up
        // among 3000 of them.
        const int length = 1 + int(random() % 10);
        for (int i = 0; i < length; ++i) {
            // Digits often, so runs of them, with leading zeros, meet.
            name += random() % 3 == 0 ? QChar(u'0' + char16_t(random() % 10)) : alphabet[random() % alphabet.size()];
        }
        return name;
    };
    QStringList ascii;
    for (int i = 0; i < 3000; ++i)
        ascii << randomName();
    // Chance is unlikely to produce these: numbers that differ only in leading zeros, a name
    // ending in a space, and digit runs of 150 and 151.
    ascii << u"a1"_s << u"a01"_s << u"a001b"_s << u"a1b"_s << u"0"_s << u"00"_s << u"A"_s << u"a"_s << u"a "_s
          << u"9"_s << u"10"_s << u"a"_s + QString(150, u'7') << u"a"_s + QString(151, u'7')
          // Keys alike in their first 8 or 16 bytes, told apart (or tied) after them.
          << u"abcdefgh"_s << u"abcdefghi"_s << u"ABCDEFGH1"_s << u"abcdefghijklmnop"_s << u"abcdefghijklmnopq"_s
          << u"abcdefghijklmnoP"_s << u"abcdefghijklmnop2"_s << u"abcdefghijklmnop10"_s << u"ABCDEFGHIJKLMNOPQ"_s;
    // One accented name is enough to break the condition that every name is plain ASCII, so the
    // same names are sorted again under the other rule.
    const QStringList withOthers =
        ascii + QStringList{u"\u00e9t\u00e9"_s, u"Zo\u00eb"_s, u"tab\there"_s, u"a"_s + QString(300, u'7')};
    for (const QStringList *names : std::initializer_list<const QStringList *>{&ascii, &withOthers}) {
        SCOPED_TRACE(names == &ascii ? "ASCII names" : "some names beyond ASCII");
        QList<FileEntry> listing;
        // Every seventh entry is a directory, starting with the first, so both groups are well
        // filled and mixed in the input.
        for (qsizetype i = 0; i < names->size(); ++i)
            listing.append(FileEntry{.path = (*names)[i], .name = (*names)[i], .directory = i % 7 == 0});
        QList<FileEntry> byCollator = listing;
        // This is the reference order. As the sort is stable, comparing names index by index below
        // also checks that sortForListing() leaves ties in their incoming order.
        std::stable_sort(byCollator.begin(), byCollator.end(), FileEntry::directoriesFirst);
        FileEntry::sortForListing(listing);
        // The sizes must match before the loop indexes both lists. The checks in the loop are
        // fatal too, so one misplaced name does not produce thousands of failures.
        ASSERT_EQ(listing.size(), byCollator.size());
        for (qsizetype i = 0; i < listing.size(); ++i)
            ASSERT_EQ(listing[i].name, byCollator[i].name) << "at " << i;
    }
}

// The result is the path relative to the root. An empty string means the root itself, while no
// value means the path lies outside. The match ends at a component boundary, so "/Users/a/apple/x"
// is not inside "/Users/a/app". A relative path may not climb above the root even for a moment: in
// "a/../../x" the first ".." cancels "a" and the second has nothing left to remove.
TEST(ProjectPath, Components)
{
    const QString root = u"/Users/a/app/"_s;
    struct Case {
        QString path;
        std::optional<QString> expected;
    } cases[] = {
        {u"/Users/a/app/src/main.c"_s, u"src/main.c"_s},
        {u"/Users/a/app"_s, QString()},
        {u"/Users/a/apple/x"_s, std::nullopt},
        {u"/Users/a"_s, std::nullopt},
        {u"src/../x"_s, u"x"_s},
        {u"../x"_s, std::nullopt},
        {u"a/../../x"_s, std::nullopt},
        {u"./"_s, QString()},
        {QString(), QString()},
        {u"/Users/a/app/../app/y"_s, u"y"_s},
        {u"/../../Users/a/app/z"_s, u"z"_s}, // absolute paths normalise ".." silently
        {u"/Users/a/app/src/../../other"_s, std::nullopt},
        {u"src//./lib/"_s, u"src/lib"_s},
        {u"/users/a/app/x"_s, std::nullopt}, // no case folding
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(ProjectPath::components(c.path, root), c.expected);
    }
    // Here the root is nothing but its slash, so the path just loses its leading one.
    EXPECT_EQ(ProjectPath::components(u"/etc/passwd"_s, u"/"_s), u"etc/passwd"_s);
}

// Ancestors run from the outermost inwards and leave out the path itself. An empty component is
// dropped, so "a//b/c" gives "a" and "a/b".
TEST(ProjectPath, Ancestors)
{
    EXPECT_EQ(ProjectPath::ancestors(u"a"_s), QStringList());
    EXPECT_EQ(ProjectPath::ancestors(QString()), QStringList());
    EXPECT_EQ(ProjectPath::ancestors(u"a/b"_s), QStringList{u"a"_s});
    EXPECT_EQ(ProjectPath::ancestors(u"a//b/c"_s), (QStringList{u"a"_s, u"a/b"_s}));
}

// Builds a fresh tree for each test, with "project" as the root and "outside" next to it, joined
// by symbolic links. QTemporaryDir removes the tree when the fixture is destroyed.
class ResolveOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QDir base(m_dir.path());
        ASSERT_TRUE(base.mkpath(u"project/src"_s));
        ASSERT_TRUE(base.mkpath(u"outside"_s));
        touch(u"project/src/main.c"_s);
        touch(u"outside/secret"_s);
        // A relative link target is resolved from the directory that holds the link, so "src" here
        // means project/src.
        link(u"src"_s, u"project/inner"_s);                // stays inside
        link(m_dir.filePath(u"outside"_s), u"project/out"_s); // leaves the project
        link(u"../outside/secret"_s, u"project/src/leak"_s);
        // The target new-file is not created. An existence check that follows links would
        // therefore report this link as missing, just like a path that may still be created.
        link(m_dir.filePath(u"outside/new-file"_s), u"project/dangling"_s);
        m_root = m_dir.filePath(u"project"_s);
    }
    // The fatal ASSERT macros return without a value, so the helpers that use them have to return
    // void.
    void touch(const QString &relative)
    {
        QFile f(m_dir.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    void link(const QString &target, const QString &at)
    {
        ASSERT_TRUE(QFile::link(target, m_dir.filePath(at))) << at.toStdString();
    }
    // Only the temporary directory is canonicalised, since it may itself be reached through a
    // link, as on macOS. The rest is appended as text, so paths that do not exist yet can be
    // expected too.
    QString real(const QString &relative) const
    {
        return QDir(m_dir.path()).canonicalPath() + u'/' + relative;
    }

    QTemporaryDir m_dir;
    QString m_root;
};

// The answer has its links followed: inner/main.c comes back as project/src/main.c. Missing
// trailing components are accepted, so new/dir/file resolves although neither directory exists.
TEST_F(ResolveOnDisk, FollowsLinksOnlyWhileTheyStayInside)
{
    struct Case {
        QString relative;
        std::optional<QString> expected;
    } cases[] = {
        {QString(), real(u"project"_s)},
        {u"src/main.c"_s, real(u"project/src/main.c"_s)},
        {u"inner/main.c"_s, real(u"project/src/main.c"_s)},
        {u"src/new.c"_s, real(u"project/src/new.c"_s)},       // not there yet: may be created
        {u"new/dir/file"_s, real(u"project/new/dir/file"_s)},
        {u"out"_s, std::nullopt},
        {u"out/secret"_s, std::nullopt},
        {u"src/leak"_s, std::nullopt},
        {u"dangling"_s, std::nullopt},                        // would create a file outside
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relative.toStdString());
        EXPECT_EQ(ProjectPath::resolveOnDisk(m_root, c.relative), c.expected);
    }
    // The allowance for missing components does not extend to the root, which has to exist.
    EXPECT_EQ(ProjectPath::resolveOnDisk(m_dir.filePath(u"missing"_s), u"a"_s), std::nullopt);
}

// Containment must be judged against the resolved root. The file resolves to a path under project,
// which would look foreign if compared with the text of alias.
TEST_F(ResolveOnDisk, RootMayItselfBeALink)
{
    link(m_root, u"alias"_s);
    EXPECT_EQ(ProjectPath::resolveOnDisk(m_dir.filePath(u"alias"_s), u"inner/main.c"_s), real(u"project/src/main.c"_s));
}

} // namespace
} // namespace kestrel
