#include "kit/core/keychain.h"

#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

constexpr mode_t folderMode = 0700;
// NAME_MAX on every file system we run on.
constexpr qsizetype maxNameBytes = 255;

KeychainError systemError(int err, const QString &what, const QString &path)
{
    return KeychainError{err, what + u' ' + path + QStringLiteral(": ") + qt_error_string(err)};
}

bool isSafeName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0))
           && QFile::encodeName(name).size() <= maxNameBytes;
}

} // namespace

Keychain &Keychain::shared()
{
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
    return QString(m_root + u'/' + service + u'/' + account);
}

Result<std::optional<QByteArray>, KeychainError> FileKeychain::read(const QString &service, const QString &account)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    const QByteArray native = QFile::encodeName(*path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<QByteArray>{};
        return systemError(errno, QStringLiteral("cannot open"), *path);
    }
    auto fail = [&](int err) {
        ::close(fd);
        return systemError(err, QStringLiteral("cannot read"), *path);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        return fail(EINVAL);
    if (st.st_size > maxItemSize)
        return fail(EFBIG);
    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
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
    data.truncate(got);
    return std::optional<QByteArray>(std::move(data));
}

Status<KeychainError> FileKeychain::ensurePrivateFolder(const QString &path) const
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), folderMode) == 0)
        return Ok{};
    if (errno != EEXIST)
        return systemError(errno, QStringLiteral("cannot create"), path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return systemError(errno, QStringLiteral("cannot inspect"), path);
    if (!S_ISDIR(st.st_mode))
        return systemError(ENOTDIR, QStringLiteral("cannot use"), path);
    // A folder made by someone else's umask is tightened, never trusted as it is.
    if ((st.st_mode & 07777) != folderMode && ::chmod(native.constData(), folderMode) != 0)
        return systemError(errno, QStringLiteral("cannot protect"), path);
    return Ok{};
}

Status<KeychainError> FileKeychain::write(const QString &service, const QString &account, const QByteArray &data)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    QDir().mkpath(QFileInfo(m_root).absolutePath());
    for (const QString &folder : {m_root, QString(m_root + u'/' + service)}) {
        if (auto made = ensurePrivateFolder(folder); !made)
            return made.error();
    }
    // QSaveFile reports its failures as text; errno still holds the system's code.
    QSaveFile file(*path);
    auto fail = [&](const char *what) {
        const int err = errno != 0 ? errno : EIO;
        return KeychainError{err, QLatin1StringView(what) + u' ' + *path + QStringLiteral(": ") + file.errorString()};
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return fail("cannot create");
    errno = 0;
    if (file.write(data) != data.size())
        return fail("cannot write");
    // The temporary file becomes the item, so its mode must be private before it is renamed.
    errno = 0;
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail("cannot protect");
    errno = 0;
    if (!file.commit())
        return fail("cannot save");
    return Ok{};
}

Status<KeychainError> FileKeychain::remove(const QString &service, const QString &account)
{
    const auto path = itemPath(service, account);
    if (!path)
        return path.error();
    if (::unlink(QFile::encodeName(*path).constData()) != 0 && errno != ENOENT)
        return systemError(errno, QStringLiteral("cannot delete"), *path);
    return Ok{};
}

Result<std::optional<QByteArray>, KeychainError> MemoryKeychain::read(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    const Name name{service, account};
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
    std::lock_guard lock(m_mutex);
    if (failure)
        m_failures.insert({service, account}, *failure);
    else
        m_failures.remove({service, account});
}

qsizetype MemoryKeychain::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

} // namespace kestrel
