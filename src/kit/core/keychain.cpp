/*
 * Keeps small byte items under a pair of names, as files or in memory, behind one interface. In
 * the file store, reading, writing and removing first check the two names and join them into a
 * path, so a refused name ends the call before the disk is touched. That store holds only its root
 * path, while the memory store guards two maps, the items and the planted failures, with one
 * mutex.
 */
#include "kit/core/keychain.h"

#include "kit/core/filemodes.h"
#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

// NAME_MAX on every file system we run on.
constexpr qsizetype maxNameBytes = 255;

// The code ends up both as the status and, spelled out, as the end of the reason, as in "cannot
// open /r/mail/key: Permission denied" for EACCES.
KeychainError systemError(int err, const QString &what, const QString &path)
{
    return KeychainError{err, what + u' ' + path + QStringLiteral(": ") + qt_error_string(err)};
}

bool isSafeName(const QString &name)
{
    // The limit counts encoded bytes, not UTF-16 units: a name of 200 "é" is 400 bytes in UTF-8
    // and is refused.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0))
           && QFile::encodeName(name).size() <= maxNameBytes;
}

} // namespace

Keychain &Keychain::shared()
{
    // The path is worked out once, at the first call; a later change of the environment does not
    // move the store.
    static FileKeychain instance(paths::dataDir() + QStringLiteral("/keychain"));
    return instance;
}

FileKeychain::FileKeychain(QString root) : m_root(std::move(root)) {}

Result<QString, KeychainError> FileKeychain::itemPath(const QString &service, const QString &account) const
{
    for (const QString *name : {&service, &account}) {
        if (!isSafeName(*name))
            return KeychainError{EINVAL, QStringLiteral("invalid keychain item name \"%1\"").arg(*name)};
    }
    // Both names are single components by now, so root "/r" with "mail" and "key" gives
    // "/r/mail/key", exactly two levels below the root.
    return QString(m_root + u'/' + service + u'/' + account);
}

Result<std::optional<QByteArray>, KeychainError> FileKeychain::read(const QString &service, const QString &account)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    const QByteArray native = QFile::encodeName(*path);
    // With O_NOFOLLOW a symbolic link in the item's place fails to open and is reported as an
    // error, not as a missing item.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<QByteArray>{};
        return systemError(errno, QStringLiteral("cannot open"), *path);
    }
    // The caller's errno is copied into the argument before close() can overwrite it.
    auto fail = [&](int err) {
        ::close(fd);
        return systemError(err, QStringLiteral("cannot read"), *path);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    // Opening a folder read-only succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        return fail(EINVAL);
    // Checked before the buffer is allocated: 65536 bytes pass, 65537 do not. An empty file passes
    // too and comes back as an item with no bytes, distinct from no item.
    if (st.st_size > maxItemSize)
        return fail(EFBIG);
    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    // One read() may deliver less than asked, so the loop goes on from `got`.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break; // shrank under us: keep what is there
        got += n;
    }
    ::close(fd);
    // Cuts off the uninitialized tail: if fstat said 32 bytes and the reads gave 20 and then 0, 20
    // remain.
    data.truncate(got);
    return std::optional<QByteArray>(std::move(data));
}

Status<KeychainError> FileKeychain::write(const QString &service, const QString &account, const QByteArray &data)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    const auto refused = [](const files::FileError &error) { return KeychainError{error.code, error.message}; };
    // A folder made by someone else's umask is tightened, never trusted as it is.
    for (const QString &folder : {m_root, QString(m_root + u'/' + service)}) {
        // The root comes first because the service folder sits inside it; a failure on either ends
        // the write before the item file is touched.
        if (auto made = files::makeOwnFolder(folder); !made)
            return refused(made.error());
    }
    if (auto written = files::writeFile(*path, data); !written)
        return refused(written.error());
    return Ok{};
}

int FileKeychain::removeStrayTemporaries() const
{
    int removed = 0;
    const auto services = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &service : services) {
        const QString folder = m_root + u'/' + service;
        // Hidden entries are listed as well, since a name such as ".key" is a valid item name.
        for (const QString &item : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            removed += files::removeStrayTemporaries(folder + u'/' + item);
    }
    return removed;
}

Status<KeychainError> FileKeychain::remove(const QString &service, const QString &account)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    // ENOENT also covers a service folder that was never made.
    if (::unlink(QFile::encodeName(*path).constData()) != 0 && errno != ENOENT)
        return systemError(errno, QStringLiteral("cannot delete"), *path);
    return Ok{};
}

Result<std::optional<QByteArray>, KeychainError> MemoryKeychain::read(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    const Name name{service, account};
    // The planted failure is looked up before the items, so it wins even when the item exists.
    if (auto failure = m_failures.constFind(name); failure != m_failures.cend())
        return *failure;
    if (auto item = m_items.constFind(name); item != m_items.cend())
        return std::optional<QByteArray>(*item);
    return std::optional<QByteArray>{};
}

Status<KeychainError> MemoryKeychain::write(const QString &service, const QString &account, const QByteArray &data)
{
    std::lock_guard lock(m_mutex);
    const Name name{service, account};
    // Returning here leaves the earlier value in place, and it can be read again once the failure
    // is cleared.
    if (auto failure = m_failures.constFind(name); failure != m_failures.cend())
        return *failure;
    m_items.insert(name, data);
    return Ok{};
}

Status<KeychainError> MemoryKeychain::remove(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    const Name name{service, account};
    if (auto failure = m_failures.constFind(name); failure != m_failures.cend())
        return *failure;
    m_items.remove(name);
    return Ok{};
}

void MemoryKeychain::setFailure(const QString &service, const QString &account, std::optional<KeychainError> failure)
{
    // Planting a second failure on a name replaces the first; the stored item is not touched
    // either way.
    std::lock_guard lock(m_mutex);
    if (failure)
        m_failures.insert({service, account}, *failure);
    else
        m_failures.remove({service, account});
}

qsizetype MemoryKeychain::size() const
{
    std::lock_guard lock(m_mutex);
    // Counts stored items only: a failure planted on an absent item adds nothing.
    return m_items.size();
}

} // namespace kestrel
