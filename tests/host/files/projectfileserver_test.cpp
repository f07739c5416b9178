/*
 * Runs ProjectFileServer's resolve, list, read, decodeText and save on real files in a temporary
 * directory, then compares both the returned value or failure and what is left on disk. Tests
 * share nothing on disk, as googletest builds a new fixture, and so a new project folder, for each
 * one. File versions are SHA-256 hex strings, so a test can hand save the version of some known
 * bytes without reading the file first. Ownership and bind-mount checks need root and the
 * unwritable-folder check needs an ordinary user, so part of the tests skips or returns early
 * depending on who runs them.
 */
#include "host/files/projectfileserver.h"
#include "kit/core/filemodes.h"
#include "projectfiles_support.h"

#include <QCryptographicHash>
#include <QScopeGuard>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <tuple>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using Kind = ProjectFileServer::Failure::Kind;

// Gives the lowercase hex digest that read and save report as a version. Passing sha256("old") to
// save therefore plays a client that opened the file while it held "old".
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The member order matters: root is bound to a field of project and home is computed from project,
// so project has to be declared, and thus constructed, before both.
class ProjectFileServerTest : public ::testing::Test {
protected:
    test::ProjectFolder project;
    QString &root = project.root;
    // The temporary directory itself, which is the parent of the project root. A path can
    // therefore lie under home and still be outside the project, as outsideFolder() does.
    QString home = project.dir.path();
    GitTool git;

    // A sibling of the root, reachable from it as ../outside. This only builds the path; a test
    // that needs the folder creates it.
    QString outsideFolder() const { return project.dir.filePath(u"outside"_s); }

    // The target goes into the link as given and need not exist, which is how the dangling link is
    // made. The name hides the system's link() inside the tests, so the hard link further down is
    // made with ::link.
    void link(const QString &target, const QString &relative) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(project.at(relative)).constData()), 0);
    }

    // Keeps the order of the entries, so comparing the result with a list checks the sorting as
    // well as which entries are present.
    QStringList names(const QList<FileEntry> &entries) const
    {
        QStringList out;
        for (const FileEntry &e : entries)
            out.append(e.name);
        return out;
    }
};

// Builds failures by hand with an empty third field, so the wording is checked without having to
// provoke each condition on disk.
TEST_F(ProjectFileServerTest, FailureTextsAreTheUsersOwn)
{
    const struct {
        Kind kind;
        const char *text;
    } cases[] = {
        {Kind::notAFolder, "src isn't a folder on this Mac."},
        {Kind::outside, "src is outside the project."},
        {Kind::missing, "src doesn't exist on this Mac any more."},
        {Kind::aFolder, "src is a folder, not a file."},
        {Kind::conflict, "src changed on this Mac since you opened it, probably by the agent."},
        {Kind::protectedPath, "src is inside .git, which only git should write."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ((ProjectFileServer::Failure{c.kind, u"src"_s, {}}.message()), QString::fromUtf8(c.text));
    }
}

// Each row goes through resolve, which either fails with a kind or yields the canonical root and
// the path relative to it. The files outside really exist, so those refusals are about place and
// not about absence.
TEST_F(ProjectFileServerTest, PathsAreConfinedToTheRootAfterLinks)
{
    project.write(u"src/main.c"_s, "int main;");
    QDir().mkpath(outsideFolder());
    QFile(outsideFolder() + u"/secret"_s).open(QIODevice::WriteOnly);
    link(outsideFolder(), u"escape"_s);
    link(outsideFolder() + u"/secret"_s, u"secret-link"_s);
    link(project.at(u"src"_s), u"alias"_s);
    // The target would lie inside the root, but it doesn't exist. The table expects such a link to
    // count as outside, not as missing.
    link(project.at(u"nowhere"_s), u"dangling"_s);
    // The root as the client knows it may itself be a link.
    const QString linkedRoot = project.dir.filePath(u"linked-root"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(linkedRoot).constData()), 0);

    // An empty failure means the row must resolve, and then relative is compared. For the climbing
    // row, src/../../outside/secret goes from src up to the root, up again to the temporary
    // directory, and down to the file created above.
    const struct {
        const char *name;
        QString root;
        QString path;
        std::optional<Kind> failure;
        QString relative;
    } cases[] = {
        {"a relative path", root, u"src/main.c"_s, {}, u"src/main.c"_s},
        {"the empty path is the root", root, u""_s, {}, u""_s},
        {"climbing above with ..", root, u"src/../../outside/secret"_s, Kind::outside, {}},
        {"an absolute path elsewhere", root, u"/etc/passwd"_s, Kind::outside, {}},
        {"a link to a folder outside", root, u"escape/secret"_s, Kind::outside, {}},
        {"a link to a file outside", root, u"secret-link"_s, Kind::outside, {}},
        {"a dangling link", root, u"dangling"_s, Kind::outside, {}},
        {"a link that stays inside", root, u"alias/main.c"_s, {}, u"alias/main.c"_s},
        {"absolute under a linked root", linkedRoot, linkedRoot + u"/src/main.c"_s, {}, u"src/main.c"_s},
        {"absolute under the real root", linkedRoot, root + u"/src/main.c"_s, {}, u"src/main.c"_s},
        {"the root \"/\"", u"/"_s, u"etc"_s, Kind::notAFolder, {}},
        {"a missing root", root + u"/nope"_s, u""_s, Kind::notAFolder, {}},
        {"a file as the root", root + u"/src/main.c"_s, u""_s, Kind::notAFolder, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = ProjectFileServer::resolve(c.root, c.path, home);
        if (c.failure) {
            ASSERT_FALSE(resolved.ok());
            EXPECT_EQ(resolved.error().kind, *c.failure);
            continue;
        }
        ASSERT_TRUE(resolved.ok()) << resolved.error().message().toStdString();
        // The relative path keeps the name the client used: alias/main.c stays so and doesn't
        // become src/main.c, although the link was followed to check where it leads.
        EXPECT_EQ(resolved->relative, c.relative);
        // The returned root has its links resolved, so rows that start from linked-root yield the
        // same root as rows that start from the real one.
        EXPECT_EQ(resolved->root, QFileInfo(root).canonicalFilePath());
    }
    // The failure names the path as far as it is known: the client's own, or the relative one.
    EXPECT_EQ(ProjectFileServer::resolve(root, u"/etc/passwd"_s, home).error().message(),
              u"/etc/passwd is outside the project."_s);
    EXPECT_EQ(ProjectFileServer::resolve(root, u"escape/secret"_s, home).error().message(),
              u"escape/secret is outside the project."_s);
    EXPECT_EQ(ProjectFileServer::resolve(u"/"_s, u""_s, home).error().message(), u"/ isn't a folder on this Mac."_s);
    // Reading through a link that escapes reads nothing.
    EXPECT_EQ(ProjectFileServer::read(root, u"escape/secret"_s, home).error().kind, Kind::outside);
}

// Covers order, hidden names, links and odd bytes in names, first for the root and then for a
// subfolder.
TEST_F(ProjectFileServerTest, ListsHiddenEntriesInFinderOrderWithoutGitsOwn)
{
    // Five bytes in each file, which is the size expected for A2.txt below. The names are picked
    // so that plain byte order would be wrong: it would put a10.txt before a9.txt.
    for (const char *name : {"b.txt", "a10.txt", "a9.txt", "A2.txt", ".env", ".DS_Store"})
        project.write(QString::fromUtf8(name), "12345");
    for (const char *name : {"beta", "Alpha", ".git"})
        QDir().mkpath(project.at(QString::fromUtf8(name)));
    // A link to a folder inside the project is listed as a folder itself, so it sorts with the
    // folders and carries no size.
    link(project.at(u"beta"_s), u"zlink"_s);
    // A folder elsewhere is nothing the project can open: not shown as a folder.
    QDir().mkpath(outsideFolder());
    link(outsideFolder(), u"out"_s);

    const auto listing = ProjectFileServer::list(root, u""_s, home, git);
    ASSERT_TRUE(listing.ok()) << listing.error().message().toStdString();
    EXPECT_EQ(listing->path, u""_s);
    // Folders come first, then files; within each group letter case is ignored and digits compare
    // as numbers, so 2, 9, 10. The .DS_Store file and the .git folder are absent while .env stays,
    // and the link leading outside stands among the files.
    EXPECT_EQ(names(listing->entries),
              (QStringList{u"Alpha"_s, u"beta"_s, u"zlink"_s, u".env"_s, u"A2.txt"_s, u"a9.txt"_s, u"a10.txt"_s,
                           u"b.txt"_s, u"out"_s}));
    const FileEntry &zlink = listing->entries[2];
    EXPECT_TRUE(zlink.directory);
    EXPECT_FALSE(zlink.size.has_value());
    const FileEntry &a2 = listing->entries[4];
    EXPECT_EQ(a2.path, u"A2.txt"_s);
    EXPECT_EQ(a2.size, 5);
    // Outside a working copy nothing carries a badge.
    for (const FileEntry &e : listing->entries)
        EXPECT_FALSE(e.status || e.ignored) << e.name.toStdString();

    project.write(u"Alpha/inner.txt"_s, "x");
    // Names beyond ASCII, and bytes that are no UTF-8 at all, as the system's decoding gives them.
    const QByteArray alpha = QFile::encodeName(project.at(u"Alpha/"_s));
    // The first name is UTF-8 with two accented letters. The second holds 0xff and 0xfe, bytes
    // that never occur in UTF-8.
    for (const char *name : {"\xc3\xa9t\xc3\xa9.txt", "z\xff\xfe.bin"}) {
        // Created with open() so that exactly these bytes reach the file system, with no
        // conversion from a QString in between.
        const int fd = ::open(QByteArray(alpha + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
    }
    // The path is asked for with a trailing slash; the listing reports it without one, and the
    // entries' paths are built on that form.
    const auto inner = ProjectFileServer::list(root, u"Alpha/"_s, home, git);
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->path, u"Alpha"_s);
    ASSERT_EQ(inner->entries.size(), 3);
    EXPECT_EQ(inner->entries[0].path, u"Alpha/\u00e9t\u00e9.txt"_s);
    EXPECT_EQ(inner->entries[1].path, u"Alpha/inner.txt"_s);
    // Compared with Qt's own decoding of the same bytes, because the name has no exact Unicode
    // spelling to write down here.
    EXPECT_EQ(inner->entries[2].name, QFile::decodeName("z\xff\xfe.bin"));

    // A file where a folder is expected and a name that doesn't exist give different messages.
    EXPECT_EQ(ProjectFileServer::list(root, u"b.txt"_s, home, git).error().message(),
              u"b.txt isn't a folder on this Mac."_s);
    EXPECT_EQ(ProjectFileServer::list(root, u"gone"_s, home, git).error().message(),
              u"gone doesn't exist on this Mac any more."_s);
}

// Walks through what read can make of a file: whole text with a version, text cut short, binary
// without content, and 8-bit text. Only whole UTF-8 text gets a version, and cut or Latin-1 text
// isn't editable.
TEST_F(ProjectFileServerTest, ReadsTextWholeOrCutAtTheLimit)
{
    const qint64 limit = ProjectFileServer::textByteLimit;
    // Exactly the limit, the largest size that must still come back whole and with a version.
    QByteArray exact(limit, 'a');
    // A three-byte character straddling the limit: the cut copy ends before it.
    QByteArray over = QByteArray(limit - 1, 'b') + "\xe2\x82\xac";
    QByteArray binary = "text" + QByteArray(1, '\0') + "more";
    // The zero byte sits at offset binaryProbeBytes, the first position the probe no longer looks
    // at.
    QByteArray lateZero = QByteArray(int(ProjectFileServer::binaryProbeBytes), 'c') + QByteArray(1, '\0');
    project.write(u"exact.txt"_s, exact);
    project.write(u"over.txt"_s, over);
    project.write(u"binary.dat"_s, binary);
    project.write(u"late-zero.txt"_s, lateZero);
    project.write(u"bom.txt"_s, "\xef\xbb\xbfhi");

    auto whole = ProjectFileServer::read(root, u"exact.txt"_s, home);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->size, limit);
    EXPECT_EQ(whole->text->size(), limit);
    EXPECT_EQ(whole->version, sha256(exact));
    EXPECT_FALSE(whole->truncated);

    auto cut = ProjectFileServer::read(root, u"over.txt"_s, home);
    ASSERT_TRUE(cut.ok());
    // The file holds limit - 1 letters and a three-byte character, limit + 2 bytes in all. Cutting
    // at the limit leaves one byte of that character, which must be dropped, so the text has limit
    // - 1 characters.
    EXPECT_EQ(cut->size, limit + 2);
    EXPECT_EQ(cut->truncated, true);
    // A version stands for the bytes of the whole file, so a cut copy has none.
    EXPECT_FALSE(cut->version);
    EXPECT_EQ(cut->text, QString(limit - 1, u'b'));
    EXPECT_FALSE(cut->editable());

    auto bin = ProjectFileServer::read(root, u"binary.dat"_s, home);
    ASSERT_TRUE(bin.ok());
    // Comparing with a FileContent that sets just path and size proves that the other fields keep
    // their defaults: no text, no data, no version.
    EXPECT_EQ(*bin, (FileContent{.path = u"binary.dat"_s, .size = binary.size()}));

    // Only the first bytes are probed for a zero byte; past them it is (valid) text.
    auto late = ProjectFileServer::read(root, u"late-zero.txt"_s, home);
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(late->text);

    // The byte-order mark is kept, so the text saved back is the same bytes.
    auto bom = ProjectFileServer::read(root, u"bom.txt"_s, home);
    ASSERT_TRUE(bom.ok());
    EXPECT_EQ(bom->text->toUtf8(), QByteArray("\xef\xbb\xbfhi"));

    // Not UTF-8 and no zero byte: 8-bit text, shown as Latin-1 and read-only, whole or cut.
    project.write(u"latin1.txt"_s, "caf\xe9\r\n\xa0ok");
    // In Latin-1 one byte is one character, so the cut can't split anything: the text keeps
    // exactly limit characters, against limit - 1 in the UTF-8 case above.
    project.write(u"latin1-long.txt"_s, QByteArray(limit, '\xe9') + "more");
    auto latin = ProjectFileServer::read(root, u"latin1.txt"_s, home);
    ASSERT_TRUE(latin.ok());
    EXPECT_EQ(latin->text, u"caf\u00e9\r\n\u00a0ok"_s);
    // Without a version and not editable: saving writes UTF-8, which would turn the single byte
    // 0xe9 into two.
    EXPECT_FALSE(latin->version);
    EXPECT_FALSE(latin->truncated);
    EXPECT_FALSE(latin->editable());
    EXPECT_EQ(latin->kind(), FileKind::text);
    auto latinCut = ProjectFileServer::read(root, u"latin1-long.txt"_s, home);
    ASSERT_TRUE(latinCut.ok());
    EXPECT_EQ(latinCut->text, QString(limit, u'\u00e9'));
    EXPECT_EQ(latinCut->truncated, true);
    EXPECT_FALSE(latinCut->editable());

    // The empty path is the root, a folder. The message starts with a space because the path put
    // in front of it is empty.
    EXPECT_EQ(ProjectFileServer::read(root, u""_s, home).error().message(), u" is a folder, not a file."_s);
    EXPECT_EQ(ProjectFileServer::read(root, u"nope.txt"_s, home).error().kind, Kind::missing);
}

// Calls decodeText directly with small inputs. The result is empty when the bytes aren't
// acceptable text, which differs from the empty string that an empty file gives.
TEST_F(ProjectFileServerTest, DecodesStrictUtf8AndForgivesOnlyACutEnd)
{
    const struct {
        const char *name;
        // A plain literal would end at its zero byte, so that row passes the length 3. In the row
        // with an early 0xff the literal is split, since the letters a, b and c would otherwise be
        // read as more hex digits of the escape.
        QByteArray bytes;
        // True when the bytes are the complete file, so an unfinished character is an error. False
        // for a prefix, where an unfinished character at the very end is dropped: "ab" and two of
        // three bytes gives "ab". An invalid byte earlier still fails.
        bool whole;
        std::optional<QString> text;
    } cases[] = {
        {"plain", "hello", true, u"hello"_s},
        {"zero byte", QByteArray("a\0b", 3), true, std::nullopt},
        {"invalid whole", "ab\xff", true, std::nullopt},
        {"cut inside a character", "ab\xe2\x82", false, u"ab"_s},
        {"cut after one byte of four", "ab\xf0", false, u"ab"_s},
        {"invalid early in a cut prefix", "\xff" "abc", false, std::nullopt},
        {"empty", "", true, u""_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProjectFileServer::decodeText(c.bytes, c.whole), c.text);
    }
}

// An image within the limit arrives as raw data, without text or version. A video beyond it keeps
// its path and size but no data.
TEST_F(ProjectFileServerTest, MediaComesAsDataUpToItsLimit)
{
    QByteArray png(1'000'000, 'p');
    project.write(u"image.png"_s, png);
    project.write(u"clip.mp4"_s, "");
    // A sparse file: 30 MB on paper, nothing on disk.
    ASSERT_EQ(::truncate(QFile::encodeName(project.at(u"clip.mp4"_s)).constData(), 30'000'000), 0);

    auto image = ProjectFileServer::read(root, u"image.png"_s, home);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->data, png);
    EXPECT_FALSE(image->text || image->version);

    auto video = ProjectFileServer::read(root, u"clip.mp4"_s, home);
    ASSERT_TRUE(video.ok());
    EXPECT_EQ(*video, (FileContent{.path = u"clip.mp4"_s, .size = 30'000'000}));
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// here ever does.
TEST_F(ProjectFileServerTest, AFifoIsRefusedWithoutWaitingForAWriter)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(project.at(u"pipe"_s)).constData(), 0644), 0);
    // Runs on another thread so that the test can put a time limit on it. The wait comes before
    // get(), which has no limit of its own.
    auto reading = std::async(std::launch::async, [&] { return ProjectFileServer::read(root, u"pipe"_s, home); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read hung on a FIFO";
    const auto result = reading.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), u"pipe isn't a regular file."_s);
    // Saving must refuse the pipe too, with the kind for something that isn't a regular file.
    const auto saving = ProjectFileServer::save(root, u"pipe"_s, u"x"_s, std::nullopt, false, home);
    EXPECT_EQ(saving.error().kind, Kind::notAFile);
}

// Shows the guard against lost updates: a stale version stops the save, while force or leaving the
// version out overwrites.
TEST_F(ProjectFileServerTest, SaveChecksTheVersionUnlessForced)
{
    project.write(u"a.txt"_s, "one");
    // Taken while the file holds "one"; the write on the next line makes it stale.
    const QString opened = ProjectFileServer::read(root, u"a.txt"_s, home)->version.value();
    project.write(u"a.txt"_s, "changed by the agent");

    const auto stale = ProjectFileServer::save(root, u"a.txt"_s, u"mine"_s, opened, false, home);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message(), u"a.txt changed on this Mac since you opened it, probably by the agent."_s);
    EXPECT_EQ(project.contents(u"a.txt"_s), "changed by the agent");

    // The rows run in order on the same file and build on each other: the version in the last row
    // is that of the text the second one wrote.
    const struct {
        const char *name;
        std::optional<QString> version;
        bool force;
        QString text;
    } overwrite[] = {
        {"forced over a stale version", opened, true, u"forced \u00e9"_s},
        {"without a version", std::nullopt, false, u"unversioned"_s},
        {"with the current version", sha256("unversioned"), false, u"current"_s},
    };
    for (const auto &c : overwrite) {
        SCOPED_TRACE(c.name);
        const auto saved = ProjectFileServer::save(root, u"a.txt"_s, c.text, c.version, c.force, home);
        ASSERT_TRUE(saved.ok()) << saved.error().message().toStdString();
        EXPECT_EQ(project.contents(u"a.txt"_s), c.text.toUtf8());
        // The result carries the version of the bytes just written, so a client can save again
        // without reading the file first.
        EXPECT_EQ(saved->version, sha256(c.text.toUtf8()));
        EXPECT_EQ(saved->text, c.text);
    }
}

// Each row must be refused with its kind, and the checks after the loop prove that nothing was
// written. An empty message means only the kind is compared.
TEST_F(ProjectFileServerTest, SaveRefusesWhatItMustNotWrite)
{
    // Ten bytes over the limit, so read would serve it cut and without a version; a client saving
    // that copy back would lose the end.
    project.write(u"big.log"_s, QByteArray(ProjectFileServer::textByteLimit + 10, 'x'));
    project.write(u"kept.txt"_s, "kept");
    project.write(u"sub/.git/config"_s, "[core]");
    project.write(u"sub/.GIT/HEAD"_s, "ref");
    QDir().mkpath(project.at(u"folder"_s));
    // The link's own name says nothing of .git, so the refusal has to come from where the path
    // leads.
    link(project.at(u"sub/.git"_s), u"gitdir"_s);
    const QByteArray bigBefore = project.contents(u"big.log"_s);

    const struct {
        const char *name;
        QString path;
        std::optional<QString> text;
        // The rows inside .git and one of the big.log rows set this to show that force doesn't
        // lift those refusals; it overrides a stale version or a read-only mode, not these.
        bool force;
        Kind failure;
        QString message;
    } cases[] = {
        {"inside .git", u"sub/.git/config"_s, u"x"_s, true, Kind::protectedPath,
         u"sub/.git/config is inside .git, which only git should write."_s},
        {"another letter case", u"sub/.GIT/HEAD"_s, u"x"_s, true, Kind::protectedPath,
         u"sub/.GIT/HEAD is inside .git, which only git should write."_s},
        {"through a link into .git", u"gitdir/config"_s, u"x"_s, true, Kind::protectedPath,
         u"gitdir/config is inside .git, which only git should write."_s},
        {"no text", u"kept.txt"_s, std::nullopt, false, Kind::noText,
         u"kept.txt wasn't saved: the request carried no text."_s},
        {"a file served cut short, without a version", u"big.log"_s, u"short"_s, false, Kind::cutShort,
         u"big.log is larger than 2 MB and was opened cut short, so saving it would lose its end."_s},
        {"... forced all the same", u"big.log"_s, u"short"_s, true, Kind::cutShort, {}},
        {"a missing file is not created", u"new.txt"_s, u"x"_s, false, Kind::missing,
         u"new.txt doesn't exist on this Mac any more."_s},
        {"a folder", u"folder"_s, u"x"_s, false, Kind::aFolder, u"folder is a folder, not a file."_s},
        {"a lone high surrogate", u"kept.txt"_s, u"a"_s + QChar(0xd83d) + u"b"_s, true, Kind::notUnicode,
         u"kept.txt wasn't saved: the text holds a lone surrogate, which no UTF-8 file can."_s},
        {"a lone low surrogate at the end", u"kept.txt"_s, u"a"_s + QChar(0xde00), false, Kind::notUnicode, {}},
        {"a pair the wrong way round", u"kept.txt"_s, QString(QChar(0xde00)) + QChar(0xd83d), false,
         Kind::notUnicode, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No version is passed for any row, so none of these refusals can be a version conflict.
        const auto saved = ProjectFileServer::save(root, c.path, c.text, std::nullopt, c.force, home);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().kind, c.failure);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(saved.error().message(), c.message);
        }
    }
    EXPECT_EQ(project.contents(u"sub/.git/config"_s), "[core]");
    EXPECT_EQ(project.contents(u"sub/.GIT/HEAD"_s), "ref");
    EXPECT_EQ(project.contents(u"kept.txt"_s), "kept");
    EXPECT_EQ(project.contents(u"big.log"_s), bigBefore);
    EXPECT_FALSE(QFileInfo::exists(project.at(u"new.txt"_s)));
    // A stale version over a file grown past the limit is a conflict, not a read of all of it.
    EXPECT_EQ(ProjectFileServer::save(root, u"big.log"_s, u"x"_s, sha256("old"), false, home).error().kind,
              Kind::conflict);
}

// Saves through a symbolic link and then checks the file behind it: new content, same mode and
// owner, and nothing else left in the folder.
TEST_F(ProjectFileServerTest, SaveReplacesAtomicallyKeepingModeOwnerAndLinks)
{
    project.write(u"run.sh"_s, "#!/bin/sh\necho old\n");
    const QByteArray path = QFile::encodeName(project.at(u"run.sh"_s));
    // An unusual mode, rwxr-xr--, which a newly created file wouldn't get by itself, so finding it
    // afterwards means it was carried over.
    ASSERT_EQ(::chmod(path.constData(), 0754), 0);
    // Only root may give a file away; as anyone else the owner is ours and stays so trivially.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // Plain numeric ids; no such user or group has to exist.
        ASSERT_EQ(::chown(path.constData(), 4321, 8765), 0);
    }
    link(project.at(u"run.sh"_s), u"via-link.sh"_s);

    const auto saved = ProjectFileServer::save(root, u"via-link.sh"_s, u"#!/bin/sh\necho new\n"_s,
                                               std::nullopt, false, home);
    ASSERT_TRUE(saved.ok()) << saved.error().message().toStdString();
    EXPECT_EQ(saved->path, u"via-link.sh"_s);
    EXPECT_EQ(project.contents(u"run.sh"_s), "#!/bin/sh\necho new\n");
    struct stat after;
    ASSERT_EQ(::lstat(path.constData(), &after), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(after.st_mode & 07777, 0754u);
    if (asRoot) {
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 8765u);
    }
    // The link is still a link to the saved file.
    EXPECT_TRUE(QFileInfo(project.at(u"via-link.sh"_s)).isSymLink());
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden | QDir::System),
              (QStringList{u"run.sh"_s, u"via-link.sh"_s}));

    // A second name of the same file would keep the old content: refused, both left alone.
    ASSERT_EQ(::link(path.constData(), QFile::encodeName(project.at(u"hard.sh"_s)).constData()), 0);
    const auto split = ProjectFileServer::save(root, u"run.sh"_s, u"x"_s, std::nullopt, false, home);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().message(),
              u"run.sh has other hard links; saving would split them apart, so it was left as it is."_s);
    // hard.sh and run.sh are the same inode, so a write made in place would show up here.
    EXPECT_EQ(project.contents(u"hard.sh"_s), "#!/bin/sh\necho new\n");
}

// An ACL in the form the system keeps it (system.posix_acl_access): each entry a tag, its
// permissions and, for a named user or group, its id.
QByteArray accessList(std::initializer_list<std::tuple<quint16, quint16, quint32>> entries)
{
    QByteArray out;
    // Appends the raw bytes of the value, as many as its type has: two for a quint16, four for a
    // quint32. The argument types therefore fix the layout.
    const auto put = [&](auto value) { out.append(reinterpret_cast<const char *>(&value), sizeof value); };
    // The header, holding the version of the format. Each entry adds 2 + 2 + 4 bytes, so the
    // five-entry list built below takes 4 + 5 * 8 = 44.
    put(quint32(2));
    for (const auto &[tag, permissions, id] : entries) {
        put(tag);
        put(permissions);
        put(id);
    }
    return out;
}

QByteArray attribute(const QByteArray &path, const char *name)
{
    QByteArray value(4096, Qt::Uninitialized);
    const ssize_t got = ::getxattr(path.constData(), name, value.data(), size_t(value.size()));
    return got < 0 ? QByteArray("<none>") : value.left(got);
}

// A save keeps what the file carries besides its bytes: its owner and group, its mode, its
// extended attributes and its ACL (a named user's entry, the mask, the owning group's own
// entry). Replaced where all of that can be given to the new file; where it cannot (another
// user's file, saved by someone the file's ACL or mode lets write it), written in place after
// the same checks, so that no save ever changes who owns a file or who may read it.
TEST_F(ProjectFileServerTest, ASaveKeepsOwnerModeAttributesAndAccessList)
{
    // Used directly as both user and group id, with no account lookup.
    constexpr quint32 nobody = 65534;
    // The tag values Linux uses in stored ACLs. The kernel wants the entries in this order: owner,
    // named users, owning group, mask, others.
    constexpr quint16 userObj = 0x01, namedUser = 0x02, groupObj = 0x04, mask = 0x10, other = 0x20;
    // The id field of entries that name nobody in particular.
    constexpr quint32 none = 0xffffffff;
    // user::rw-, user:nobody:rw-, group::r--, mask::rw-, other::r--
    const QByteArray acl = accessList({{userObj, 6, none}, {namedUser, 6, nobody}, {groupObj, 4, none},
                                       {mask, 6, none}, {other, 4, none}});
    project.write(u"notes.txt"_s, "old");
    const QByteArray path = QFile::encodeName(project.at(u"notes.txt"_s));
    if (::setxattr(path.constData(), "user.origin", "phone", 5, 0) != 0)
        GTEST_SKIP() << "this file system keeps no extended attributes: " << std::strerror(errno);
    ASSERT_EQ(::setxattr(path.constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0), 0)
        << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(::stat(path.constData(), &before), 0);
    // With a mask present, stat shows the mask in place of the owning group's entry: 6 for the
    // owner, 6 from the mask, 4 for others. The group's own entry is still r--, so a save that
    // copied only the mode would widen or lose it.
    EXPECT_EQ(before.st_mode & 07777, 0664u) << "the mask is the group's bits";

    const auto saved = ProjectFileServer::save(root, u"notes.txt"_s, u"new"_s, sha256("old"), false, home);
    ASSERT_TRUE(saved.ok()) << saved.error().message().toStdString();
    EXPECT_EQ(project.contents(u"notes.txt"_s), "new");
    struct stat after;
    ASSERT_EQ(::stat(path.constData(), &after), 0);
    // A different inode means a new file took over the name; writing into the old one would have
    // kept the number.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole, not written in place";
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    EXPECT_EQ(attribute(path, "user.origin"), "phone");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);

    if (::geteuid() != 0)
        return; // the rest saves as another user, which only root can become
    // The folder is nobody's to write too, so only what a file's owner may do holds them back.
    ASSERT_EQ(::chmod(QFile::encodeName(project.dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0777), 0);
    const struct {
        const char *name;
        // In the ACL row this is also the mode the list itself produces, 0664, so one check on the
        // mode afterwards fits both rows.
        unsigned mode;
        QByteArray acl; // empty: none
    } others[] = {
        {"root's, open to all to write", 0666, {}},
        {"root's, open to nobody by its ACL", 0664, acl},
    };
    for (const auto &c : others) {
        SCOPED_TRACE(c.name);
        project.write(u"shared.txt"_s, "old");
        const QByteArray shared = QFile::encodeName(project.at(u"shared.txt"_s));
        ASSERT_EQ(::chown(shared.constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(shared.constData(), c.mode), 0);
        // In this row the mode's last digit gives others only read access. Write access comes from
        // the named entry, rw- limited by the mask rw-.
        if (!c.acl.isEmpty()) {
            ASSERT_EQ(::setxattr(shared.constData(), "system.posix_acl_access", c.acl.constData(),
                                 size_t(c.acl.size()), 0), 0);
        }
        ASSERT_EQ(::stat(shared.constData(), &before), 0);
        // Saved by nobody, in a child that drops root for good.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order is needed: once the user id is given up, the process may no longer change
            // its groups. Setting the real, effective and saved ids together leaves no way back to
            // root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                || ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(2);
            // The child reports through its exit code: 0 for a save that worked, 1 for a refused
            // one, 2 when root couldn't be dropped. It leaves with _exit so that it doesn't run
            // the fixture's cleanup and delete the directory the parent still uses.
            const auto done = ProjectFileServer::save(root, u"shared.txt"_s, u"new"_s, sha256("old"), false, home);
            ::_exit(done.ok() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
        EXPECT_EQ(project.contents(u"shared.txt"_s), "new");
        ASSERT_EQ(::stat(shared.constData(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u) << "the save took the file over";
        EXPECT_EQ(after.st_gid, 0u);
        // The same inode, unlike the replacement above: a new file made by this user would belong
        // to them, and they couldn't give it back to root.
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(attribute(shared, "system.posix_acl_access"), c.acl.isEmpty() ? QByteArray("<none>") : c.acl);
        // No temporary of nobody's is left beside it.
        EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  (QStringList{u"notes.txt"_s, u"shared.txt"_s}));
    }
}

// A file that is a mount point of its own (bind-mounted into the project, as a container's
// configuration is) can't be renamed over: it is written in place.
TEST_F(ProjectFileServerTest, ABindMountedFileIsSavedInPlace)
{
    project.write(u"mounted.conf"_s, "old");
    // Climbs out of the root into the temporary directory, so the source isn't counted in the
    // folder listing at the end.
    project.write(u"../source.conf"_s, "old");
    const QByteArray target = QFile::encodeName(project.at(u"mounted.conf"_s));
    const QByteArray source = QFile::encodeName(project.at(u"../source.conf"_s));
    // Mounting needs privileges that an ordinary user or a confined container lacks, hence the
    // skip.
    if (::mount(source.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    // Set up only once the mount exists, and run even when an assertion leaves the test early. It
    // has to happen before the fixture removes the directory, as a mount point can't be deleted.
    const auto unmount = qScopeGuard([&] { ::umount2(target.constData(), MNT_DETACH); });
    const auto saved = ProjectFileServer::save(root, u"mounted.conf"_s, u"new"_s, sha256("old"), false, home);
    ASSERT_TRUE(saved.ok()) << saved.error().message().toStdString();
    EXPECT_EQ(project.contents(u"mounted.conf"_s), "new");
    EXPECT_EQ(project.contents(u"../source.conf"_s), "new") << "the file behind the mount took it";
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{u"mounted.conf"_s});
}

// The file itself stays writable; only its folder refuses new entries.
TEST_F(ProjectFileServerTest, AnUnwritableFolderFailsWithTheSystemsWordsAndLeavesTheFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder, so the refusal cannot be provoked";
    project.write(u"locked/a.txt"_s, "old");
    const QByteArray folder = QFile::encodeName(project.at(u"locked"_s));
    ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
    // The result is kept and the folder opened again before anything is asserted, so a failed
    // check can't leave behind a folder that the cleanup is unable to empty.
    const auto saved = ProjectFileServer::save(root, u"locked/a.txt"_s, u"new"_s, std::nullopt, false, home);
    ::chmod(folder.constData(), 0755);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, Kind::system);
    // Only the prefix is compared, since the rest is the system's own text.
    EXPECT_TRUE(saved.error().message().startsWith(u"locked/a.txt: "_s));
    EXPECT_EQ(project.contents(u"locked/a.txt"_s), "old");
}

// A file the user may not write is left alone, as an editor would, unless the save is forced;
// then it is replaced and stays read-only.
TEST_F(ProjectFileServerTest, SaveRefusesAReadOnlyFileUnlessForced)
{
    // None of these modes has a write bit. The test also runs as root, whom a missing write bit
    // doesn't stop, so the refusal can't depend on a write attempt failing.
    const struct {
        const char *name;
        unsigned mode;
    } cases[] = {
        {"read by all", 0444},
        {"read by its owner only", 0400},
        {"a read-only script", 0555},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Works in later rounds because each one ends by setting the mode back to 0644; otherwise
        // an ordinary user couldn't open the file for writing again.
        project.write(u"ro.txt"_s, "old");
        const QByteArray path = QFile::encodeName(project.at(u"ro.txt"_s));
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        // Once with the right version and once with none, to show that the refusal comes before
        // and apart from the version check's outcome.
        for (const std::optional<QString> &version : {std::optional<QString>(sha256("old")), std::optional<QString>()}) {
            const auto refused = ProjectFileServer::save(root, u"ro.txt"_s, u"new"_s, version, false, home);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(), u"ro.txt is read-only on this Mac, so it was left as it is."_s);
            EXPECT_EQ(project.contents(u"ro.txt"_s), "old");
        }
        const auto forced = ProjectFileServer::save(root, u"ro.txt"_s, u"new"_s, sha256("old"), true, home);
        ASSERT_TRUE(forced.ok()) << forced.error().message().toStdString();
        EXPECT_EQ(project.contents(u"ro.txt"_s), "new");
        struct stat after;
        ASSERT_EQ(::stat(path.constData(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        ::chmod(path.constData(), 0644);
    }
}

// A save that was cut off (killed, the power gone) leaves its temporary beside the file. The
// next save in that folder removes such leftovers of earlier runs, and nothing else.
TEST_F(ProjectFileServerTest, ASaveRemovesWhatInterruptedSavesLeftInItsFolder)
{
    project.write(u"sub/a.txt"_s, "a");
    // Creates a file and, if stale, sets its access and modification times back by an hour, since
    // age is what separates a leftover from a save still under way.
    const auto old = [&](const QString &relative, bool stale) {
        project.write(relative, "half a save");
        if (stale) {
            const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(project.at(relative)).constData(), hourAgo, 0), 0);
        }
    };
    // The test relies on two calls for the same file giving different names: one becomes the old
    // leftover, the next the fresh one.
    const QString stale = files::temporaryName(u"a.txt"_s);
    const QString fresh = files::temporaryName(u"a.txt"_s);
    const QString link = files::temporaryName(u"c.txt"_s);
    const QString elsewhere = files::temporaryName(u"b.txt"_s);
    old(u"sub/"_s + stale, true);
    // A leftover of a different file in the same folder, which saving a.txt must clear as well.
    old(u"sub/"_s + files::temporaryName(u"other.md"_s), true);
    old(u"sub/"_s + fresh, false);               // a save under way, of another process
    old(u"sub/a.txt.kestrel-backup"_s, true);    // names someone chose
    old(u"sub/.a.txt.kestrel-draft_2"_s, true);
    old(u"sub/.a.txt.kestrel-Ab3dE9"_s, true);
    old(u"elsewhere/"_s + elsewhere, true);
    // Bears a temporary's name but is a symbolic link, and it must stay.
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(project.at(u"sub/"_s + link)).constData()), 0);

    ASSERT_TRUE(ProjectFileServer::save(root, u"sub/a.txt"_s, u"b"_s, sha256("a"), false, home).ok());
    QStringList left = QDir(project.at(u"sub"_s)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    left.sort();
    // What must remain of the eight names in sub: all but the two old files with generated names.
    // Names that merely resemble them stay even though they are just as old.
    QStringList kept{fresh, u".a.txt.kestrel-draft_2"_s, u".a.txt.kestrel-Ab3dE9"_s, link, u"a.txt"_s,
                     u"a.txt.kestrel-backup"_s};
    // Both lists get the same sort, because the generated names aren't known beforehand and the
    // order QDir returns may differ.
    kept.sort();
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(QFileInfo::exists(project.at(u"elsewhere/"_s + elsewhere)));
}

} // namespace
} // namespace kestrel
