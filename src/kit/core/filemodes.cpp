#include "kit/core/filemodes.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::files {
namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

FileError failure(int code, const QString &what, const QString &path)
{
    return FileError{code, what + u' ' + path + QStringLiteral(": ") + qt_error_string(code)};
}

// The missing folders of `path`, outermost first; an error when something that is not a
// folder stands in the way.
Result<QStringList, FileError> missingFolders(const QString &path)
{
    QStringList missing;
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    for (;;) {
        struct stat st {};
        if (::stat(native(at).constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return failure(ENOTDIR, QStringLiteral("cannot make the folder"), at);
            return missing;
        }
        if (errno != ENOENT)
            return failure(errno, QStringLiteral("cannot inspect"), at);
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            return missing;
        at = parent;
    }
}

// Six random letters and digits.
QString randomTail()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString tail(6, Qt::Uninitialized);
    for (QChar &c : tail)
        c = QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
    return tail;
}

} // namespace

Status<FileError> makeFolder(const QString &path, unsigned mode)
{
    auto missing = missingFolders(path);
    if (!missing)
        return missing.error();
    for (const QString &folder : *missing) {
        if (::mkdir(native(folder).constData(), mode) != 0) {
            if (errno == EEXIST)
                continue; // made meanwhile by someone else, whose mode it keeps
            return failure(errno, QStringLiteral("cannot create"), folder);
        }
        // mkdir leaves out what the umask masks; the mode asked for is the mode given.
        if (::chmod(native(folder).constData(), mode) != 0)
            return failure(errno, QStringLiteral("cannot set the mode of"), folder);
    }
    return Ok{};
}

Status<FileError> makeOwnFolder(const QString &path, unsigned mode)
{
    if (auto made = makeFolder(path, mode); !made)
        return made;
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return failure(errno, QStringLiteral("cannot inspect"), path);
    if (!S_ISDIR(st.st_mode))
        return failure(ENOTDIR, QStringLiteral("cannot use"), path);
    // Left more open by an earlier version or another umask: closed again, never trusted.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode && ::chmod(native(path).constData(), mode) != 0)
        return failure(errno, QStringLiteral("cannot protect"), path);
    return Ok{};
}

Status<FileError> writeFile(const QString &path, QByteArrayView bytes, unsigned mode, Existing existing)
{
    // A link (a dotfiles manager's, say) stays a link: what it points to is replaced.
    const QFileInfo given(path);
    const QString target = given.isSymLink() && given.exists() ? given.canonicalFilePath() : given.absoluteFilePath();
    if (auto made = makeFolder(QFileInfo(target).absolutePath()); !made)
        return made;
    struct stat existingInfo {};
    const bool keep = existing == Existing::keepMode && ::stat(native(target).constData(), &existingInfo) == 0;
    const unsigned finalMode = keep ? (existingInfo.st_mode & 07777) : mode;

    int fd = -1;
    QString temporary;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = QFileInfo(target).absolutePath() + u'/' + temporaryName(QFileInfo(target).fileName());
        // Private from the first byte, whatever the umask; the final mode comes before the rename.
        fd = ::open(native(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            return failure(errno, QStringLiteral("cannot create"), path);
    }
    if (fd < 0)
        return failure(EEXIST, QStringLiteral("cannot create"), path);
    const auto abandon = [&](const char *what) {
        const int code = errno != 0 ? errno : EIO;
        ::close(fd);
        ::unlink(native(temporary).constData());
        return failure(code, QLatin1StringView(what), path);
    };
    errno = 0;
    if (::fchmod(fd, finalMode) != 0)
        return abandon("cannot protect");
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write");
        done += n;
    }
    errno = 0;
    if (::fsync(fd) != 0)
        return abandon("cannot save");
    if (::close(fd) != 0) {
        fd = -1;
        ::unlink(native(temporary).constData());
        return failure(errno != 0 ? errno : EIO, QStringLiteral("cannot save"), path);
    }
    if (::rename(native(temporary).constData(), native(target).constData()) != 0) {
        const int code = errno;
        ::unlink(native(temporary).constData());
        return failure(code, QStringLiteral("cannot save"), path);
    }
    return Ok{};
}

QString temporaryName(const QString &fileName)
{
    return u'.' + fileName + QLatin1StringView(temporaryInfix) + randomTail();
}

namespace {

bool alnum(char c, bool upper)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z');
}

} // namespace

bool isTemporaryName(QByteArrayView name)
{
    // Read by every listing for each of its entries: no pattern engine, and most names are out
    // at the first search.
    const QByteArrayView infix(temporaryInfix, qsizetype(sizeof temporaryInfix) - 1);
    const qsizetype at = name.lastIndexOf(infix);
    if (at <= 0)
        return false;
    const QByteArrayView tail = name.sliced(at + infix.size());
    const auto all = [&](bool upper) {
        return std::all_of(tail.begin(), tail.end(), [upper](char c) { return alnum(c, upper); });
    };
    // Ours: six letters and digits, the leading dot optional (earlier versions gave none).
    if (tail.size() == 6 && all(true))
        return true;
    // The file server's of earlier versions: hidden, up to thirteen lower-case base-36 digits.
    return name.startsWith('.') && at >= 2 && !tail.isEmpty() && tail.size() <= 13 && all(false);
}

bool isTemporaryName(QStringView name) { return isTemporaryName(QByteArrayView(name.toUtf8())); }

int removeTemporariesUnder(const QString &folder, std::chrono::seconds quiet, qsizetype entryLimit)
{
    int removed = 0;
    qsizetype seen = 0;
    const qint64 settled = QDateTime::currentSecsSinceEpoch() - quiet.count();
    // No link is followed, to a file or a folder: what lies outside the folder is not ours.
    QDirIterator walk(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext() && ++seen <= entryLimit) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        if (!isTemporaryName(info.fileName()))
            continue;
        struct stat st {};
        const QByteArray path = native(info.filePath());
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            qint64(st.st_mtime) > settled)
            continue;
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

int removeStrayTemporaries(const QString &path, Neighbours neighbours)
{
    const QFileInfo target(path);
    const QDir folder(target.absolutePath());
    // This version's hidden names, and the plain ones earlier versions gave.
    const QString tail = QLatin1StringView(temporaryInfix) + QStringLiteral("??????");
    const QStringList ours = folder.entryList({u'.' + target.fileName() + tail, target.fileName() + tail},
                                              QDir::Files | QDir::Hidden | QDir::System);
    const QStringList qts =
        folder.entryList({target.fileName() + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden | QDir::System);
    const auto isLetter = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    int removed = 0;
    const auto removeIfStray = [&](const QString &name) {
        const QString stray = target.absolutePath() + u'/' + name;
        struct stat st {};
        if (::lstat(native(stray).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return;
        if (::unlink(native(stray).constData()) == 0)
            ++removed;
    };
    for (const QString &name : ours) {
        const QStringView tail = QStringView(name).last(6);
        if (std::all_of(tail.begin(), tail.end(), [&](QChar c) { return isLetter(c) || (c >= u'0' && c <= u'9'); }))
            removeIfStray(name);
    }
    for (const QString &name : qts) {
        const QStringView tail = QStringView(name).last(6);
        if (!std::all_of(tail.begin(), tail.end(), isLetter))
            continue;
        // Qt's own writer (the settings store, and earlier versions of ours) names its
        // temporaries with six random letters. Beside a user's files a name of one case may be
        // theirs ("opencode.json.backup"), so only a mix of cases goes there.
        if (neighbours == Neighbours::user) {
            const bool upper = std::any_of(tail.begin(), tail.end(), [](QChar c) { return c.isUpper(); });
            const bool lower = std::any_of(tail.begin(), tail.end(), [](QChar c) { return c.isLower(); });
            if (!upper || !lower)
                continue;
        }
        removeIfStray(name);
    }
    return removed;
}

} // namespace kestrel::files
