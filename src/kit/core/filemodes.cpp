/*
 * Makes folders with exact modes, replaces files in one step through a temporary, and removes
 * temporaries that interrupted writes left behind. Writing and clean-up meet in the name:
 * temporaryName builds it, and currentFormOf takes it apart and computes the check again, so a
 * change to the infix, lengths, alphabet or hash leaves temporaries already on disk unrecognised
 * by it. Both removal functions open folders and hand them to sweepTemporaries, which alone
 * decides what goes. The making and writing functions report a FileError; the sweeps skip what
 * they cannot open or remove and return a count.
 */
#include "kit/core/filemodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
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
    // Climbs from the path to the first folder that exists, prepending on the way. With only /a
    // there, /a/b/c gives /a/b, then /a/b/c, the order mkdir needs.
    QStringList missing;
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    for (;;) {
        struct stat st {};
        if (::stat(native(at).constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return failure(ENOTDIR, QStringLiteral("cannot make the folder"), at);
            return missing;
        }
        // Only ENOENT means missing. A plain file higher up the path gives ENOTDIR and ends the
        // walk here.
        if (errno != ENOENT)
            return failure(errno, QStringLiteral("cannot inspect"), at);
        missing.prepend(at);
        // The root is its own parent, which ends the climb.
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
    // The length must equal randomLength below, or currentFormOf would split the name in the wrong
    // place.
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
    // makeFolder accepts a link to a folder, since its stat follows links; lstat sees the link
    // itself, so such a path is refused below with ENOTDIR.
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
    // A link that points to nothing has no canonical path, so its own path is the target and the
    // rename replaces the link.
    const QString target = given.isSymLink() && given.exists() ? given.canonicalFilePath() : given.absoluteFilePath();
    if (auto made = makeFolder(QFileInfo(target).absolutePath()); !made)
        return made;
    struct stat existingInfo {};
    // Read before the temporary is made. When no file is there, stat fails and keepMode falls back
    // to the mode passed in.
    const bool keep = existing == Existing::keepMode && ::stat(native(target).constData(), &existingInfo) == 0;
    const unsigned finalMode = keep ? (existingInfo.st_mode & 07777) : mode;

    int fd = -1;
    QString temporary;
    // O_EXCL refuses a name already taken, and each further attempt draws a new random tail. An
    // error other than EEXIST would not change with the name, so it ends the write at once.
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
        // Saved before close and unlink, which may overwrite errno. Zero becomes EIO, so a failure
        // never carries the code for success.
        const int code = errno != 0 ? errno : EIO;
        ::close(fd);
        ::unlink(native(temporary).constData());
        return failure(code, QLatin1StringView(what), path);
    };
    // Cleared so that a write returning 0, which sets no errno, is not reported with a stale code
    // from an earlier call.
    errno = 0;
    if (::fchmod(fd, finalMode) != 0)
        return abandon("cannot protect");
    // write may take fewer bytes than offered, so done moves on by what it took; an interrupted
    // call is repeated from the same place.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write");
        done += n;
    }
    // The data is flushed before the rename, so that after a crash the target's name does not
    // stand for contents that never reached the disk.
    errno = 0;
    if (::fsync(fd) != 0)
        return abandon("cannot save");
    // Not left to abandon, which would close the descriptor a second time; another thread may have
    // been given the same number by then.
    if (::close(fd) != 0) {
        fd = -1;
        ::unlink(native(temporary).constData());
        return failure(errno != 0 ? errno : EIO, QStringLiteral("cannot save"), path);
    }
    // The temporary lies in the target's own folder, so the rename stays within one directory and
    // readers see either the old file or the new one.
    if (::rename(native(temporary).constData(), native(target).constData()) != 0) {
        const int code = errno;
        ::unlink(native(temporary).constData());
        return failure(code, QStringLiteral("cannot save"), path);
    }
    return Ok{};
}

namespace {

constexpr char tailAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr qsizetype randomLength = 6;
constexpr qsizetype checkLength = 2;

bool alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Two characters that tie the random part to the file's name: a name a person chose passes
// about once in 3,844 tries, and only when hidden and spelled with our infix as well.
std::array<char, checkLength> check(QByteArrayView fileName, QByteArrayView random)
{
    // Each byte is mixed in by xor and a multiplication that wraps at 32 bits. The cast to quint8
    // keeps bytes above 127 the same whether char is signed or not.
    quint32 hash = 2166136261u;
    const auto add = [&](QByteArrayView bytes) {
        for (char c : bytes)
            hash = (hash ^ quint8(c)) * 16777619u;
    };
    add(fileName);
    // A slash cannot occur in a file name, so it marks where the name ends and the random part
    // begins.
    add("/");
    add(random);
    constexpr quint32 base = sizeof tailAlphabet - 1;
    // The two lowest digits of the hash in base 62: for 130, 130 % 62 = 6 gives 'g' and 130 / 62 =
    // 2 gives 'c'.
    return {tailAlphabet[hash % base], tailAlphabet[(hash / base) % base]};
}

QByteArrayView infixView() { return QByteArrayView(temporaryInfix, qsizetype(sizeof temporaryInfix) - 1); }

// The file a temporary of this version's form is for, or nothing.
std::optional<QByteArrayView> currentFormOf(QByteArrayView name)
{
    const qsizetype tailLength = randomLength + checkLength;
    // Where the infix must begin, counted from the end, so a file name that holds the infix itself
    // still splits correctly. At least 2 leaves room for the dot and one character: ".a.kestrel-"
    // and eight more make 19, and 19 - 8 - 9 = 2. Shorter names fail before name[0] is read.
    const qsizetype at = name.size() - tailLength - infixView().size();
    if (at < 2 || name[0] != '.' || name.sliced(at, infixView().size()) != infixView())
        return std::nullopt;
    const QByteArrayView tail = name.sliced(at + infixView().size());
    if (!std::all_of(tail.begin(), tail.end(), alnum))
        return std::nullopt;
    const QByteArrayView file = name.sliced(1, at - 1);
    const auto expected = check(file, tail.first(randomLength));
    if (tail[randomLength] != expected[0] || tail[randomLength + 1] != expected[1])
        return std::nullopt;
    // A view into the caller's name, valid only as long as that is.
    return file;
}

// The file a temporary of an earlier version's or of Qt's writer is for, or nothing.
std::optional<QByteArrayView> earlierFormOf(QByteArrayView name)
{
    // ".a.json.kestrel-Ab3dE9" and the same without its dot both give "a.json"; "a.json.AbCdEf"
    // gives "a.json" by the second test, which allows no digits.
    if (name.size() > randomLength + 1) {
        const QByteArrayView tail = name.last(randomLength);
        const QByteArrayView before = name.chopped(randomLength);
        if (std::all_of(tail.begin(), tail.end(), alnum) && before.endsWith(infixView())) {
            QByteArrayView file = before.chopped(infixView().size());
            if (file.startsWith('.'))
                file = file.sliced(1);
            if (!file.isEmpty())
                return file;
        }
        if (std::all_of(tail.begin(), tail.end(), letter) && before.endsWith('.') && before.size() > 1)
            return before.chopped(1);
    }
    return std::nullopt;
}

} // namespace

QString temporaryName(const QString &fileName)
{
    const QString random = randomTail();
    // The check covers the UTF-8 bytes, and currentFormOf recomputes it from the bytes found in
    // the folder, so the two spellings must agree.
    const auto tied = check(fileName.toUtf8(), random.toLatin1());
    return u'.' + fileName + QLatin1StringView(temporaryInfix) + random + QLatin1Char(tied[0]) + QLatin1Char(tied[1]);
}

bool isTemporaryName(QByteArrayView name)
{
    // Read by every listing for each of its entries: no pattern engine, and most names are out
    // at the first comparison.
    return currentFormOf(name).has_value();
}

bool isTemporaryName(QStringView name) { return isTemporaryName(QByteArrayView(name.toUtf8())); }

int sweepTemporaries(int folder, const Sweep &sweep, qsizetype entryLimit, qsizetype *seen)
{
    // Opening "." anew gives a readable descriptor even when folder was opened with O_PATH, and
    // leaves the caller's own read position alone. Once fdopendir succeeds, closedir closes it.
    const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return 0;
    DIR *dir = ::fdopendir(readable);
    if (!dir) {
        ::close(readable);
        return 0;
    }
    qsizetype counted = 0;
    // Bound to the caller's counter when there is one, so a single limit can span many folders.
    // "." and ".." count too.
    qsizetype &entries = seen ? *seen : counted;
    int removed = 0;
    while (entries < entryLimit) {
        const dirent *item = ::readdir(dir);
        if (!item)
            break;
        ++entries;
        const QByteArrayView name(item->d_name, qsizetype(std::strlen(item->d_name)));
        auto of = currentFormOf(name);
        if (!of && sweep.earlierForms)
            of = earlierFormOf(name);
        if (!of)
            continue;
        // The pattern is matched against the file the temporary stands for, not the temporary's
        // own name. FNM_PERIOD keeps "*.json" from matching ".a.json".
        if (!sweep.of.isEmpty() && ::fnmatch(sweep.of.constData(), of->toByteArray().constData(), FNM_PERIOD) != 0)
            continue;
        struct stat st {};
        if (::fstatat(readable, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid() || (sweep.writtenBefore && st.st_mtime >= *sweep.writtenBefore))
            continue;
        if (::unlinkat(readable, item->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

int removeStrayTemporaries(const QString &path, Neighbours neighbours)
{
    const QFileInfo target(path);
    const int folder = ::open(native(target.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    // With nullopt there is no age bound: a temporary written a moment ago goes as well.
    const int removed =
        sweepTemporaries(folder, Sweep{native(target.fileName()), neighbours == Neighbours::kestrelOnly, std::nullopt});
    ::close(folder);
    return removed;
}

int removeTemporariesUnder(const QString &folder, std::chrono::seconds quiet, qsizetype entryLimit)
{
    // The bound is exclusive, hence the 1: at time 1000 with quiet 10 it is 991, so a file written
    // at 990 goes and one written at 991 stays.
    const Sweep sweep{QByteArray(), false, std::time(nullptr) - std::time_t(quiet.count()) + 1};
    int removed = 0;
    qsizetype seen = 0;
    // No link is followed, to a file or a folder: what lies outside the folder is not ours.
    const int top = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return 0;
    // Folders still to visit, as paths relative to top. The last one found is visited first.
    std::vector<QByteArray> pending{QByteArray(".")};
    while (!pending.empty() && seen < entryLimit) {
        const QByteArray here = pending.back();
        pending.pop_back();
        const int at = ::openat(top, here.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (at < 0)
            continue;
        // The sweep reads through a descriptor of its own, so the listing below still starts at
        // the first entry of at.
        removed += sweepTemporaries(at, sweep, entryLimit, &seen);
        if (DIR *dir = ::fdopendir(at)) {
            while (const dirent *item = ::readdir(dir)) {
                // Some file systems report no entry type. Such entries are queued too, and the
                // openat above turns away those that are not folders.
                if ((item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) || !std::strcmp(item->d_name, ".")
                    || !std::strcmp(item->d_name, ".."))
                    continue;
                pending.push_back(here + '/' + item->d_name);
            }
            ::closedir(dir);
        } else {
            ::close(at);
        }
    }
    ::close(top);
    return removed;
}

} // namespace kestrel::files
