#include "kit/core/filemodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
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

QFileDevice::Permissions permissionsOf(unsigned mode)
{
    static constexpr std::pair<unsigned, QFileDevice::Permission> bits[] = {
        {0400, QFileDevice::ReadOwner}, {0200, QFileDevice::WriteOwner}, {0100, QFileDevice::ExeOwner},
        {040, QFileDevice::ReadGroup},  {020, QFileDevice::WriteGroup},  {010, QFileDevice::ExeGroup},
        {04, QFileDevice::ReadOther},   {02, QFileDevice::WriteOther},   {01, QFileDevice::ExeOther},
    };
    QFileDevice::Permissions out;
    for (const auto &[bit, permission] : bits) {
        if (mode & bit)
            out |= permission;
    }
    return out;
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
    if (auto made = makeFolder(QFileInfo(path).absolutePath()); !made)
        return made;
    const bool keep = existing == Existing::keepMode && QFileInfo::exists(path);
    // The writer reports its failures as text; errno still holds the system's code.
    QSaveFile file(path);
    const auto fail = [&](const char *what) {
        const int code = errno != 0 ? errno : EIO;
        return FileError{code, QLatin1StringView(what) + u' ' + path + QStringLiteral(": ") + file.errorString()};
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return fail("cannot create");
    // The temporary becomes the file, so it has its mode before anything is written to it.
    errno = 0;
    if (!keep && !file.setPermissions(permissionsOf(mode))) {
        file.cancelWriting();
        return fail("cannot protect");
    }
    errno = 0;
    if (file.write(bytes.data(), bytes.size()) != bytes.size()) {
        file.cancelWriting();
        return fail("cannot write");
    }
    errno = 0;
    if (!file.commit())
        return fail("cannot save");
    return Ok{};
}

int removeStrayTemporaries(const QString &path, Neighbours neighbours)
{
    const QFileInfo target(path);
    const auto candidates = QDir(target.absolutePath())
                                .entryList({target.fileName() + QStringLiteral(".??????")},
                                           QDir::Files | QDir::Hidden | QDir::System);
    int removed = 0;
    for (const QString &name : candidates) {
        const QStringView tail = QStringView(name).last(6);
        const bool letters = std::all_of(tail.begin(), tail.end(), [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        });
        if (!letters)
            continue;
        if (neighbours == Neighbours::user) {
            const bool upper = std::any_of(tail.begin(), tail.end(), [](QChar c) { return c.isUpper(); });
            const bool lower = std::any_of(tail.begin(), tail.end(), [](QChar c) { return c.isLower(); });
            if (!upper || !lower)
                continue;
        }
        const QString stray = target.absolutePath() + u'/' + name;
        struct stat st {};
        if (::lstat(native(stray).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(native(stray).constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace kestrel::files
