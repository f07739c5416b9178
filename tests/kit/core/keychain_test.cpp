/*
 * Exercises two keychains, one that keeps each item as a file of its own and one that keeps items
 * in memory. Each file test starts with a fresh temporary folder in which the keychain root does
 * not exist yet, and results are checked both through the keychain and directly on disk. A call
 * answers with success or with an error holding an errno status; a missing item counts as success,
 * its value an empty optional.
 */
#include "kit/core/keychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    // lstat looks at the path itself and follows no link in its last part. A missing path gives 0,
    // which matches none of the modes expected here.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100600 becomes 0600.
    return st.st_mode & 07777;
}

class FileKeychainTest : public ::testing::Test {
protected:
    QTemporaryDir m_dir;
    // Members are initialised in the order they are declared: this path needs m_dir, and
    // m_keychain needs this path. Neither of its two folders exists yet, so the first write has to
    // create both.
    QString m_root = m_dir.filePath(QStringLiteral("kestrel/keychain"));
    FileKeychain m_keychain{m_root};
    const QString m_service = QStringLiteral("com.fernmoor.kestrelapp");
    const QString m_account = QStringLiteral("pairing.agreement");
    QString itemFile() const { return m_root + u'/' + m_service + u'/' + m_account; }
};

TEST_F(FileKeychainTest, KeepsRawBytesPrivatelyAndReplacesThem)
{
    // The length is given because the first byte is a NUL: read as a C string, the array would be
    // empty.
    const QByteArray first("\x00\x01\xfe\xff key", 8);
    ASSERT_TRUE(m_keychain.write(m_service, m_account, first).ok());
    EXPECT_EQ(m_keychain.read(m_service, m_account).value(), first);

    QFile file(itemFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), first);
    EXPECT_EQ(modeOf(itemFile()), 0600u);
    EXPECT_EQ(modeOf(m_root), 0700u);
    EXPECT_EQ(modeOf(m_root + u'/' + m_service), 0700u);

    const QByteArray second(32, 'x');
    ASSERT_TRUE(m_keychain.write(m_service, m_account, second).ok());
    EXPECT_EQ(m_keychain.read(m_service, m_account).value(), second);
    // Only the item is left behind: no temporary file from the atomic replacement.
    EXPECT_EQ(QDir(m_root + u'/' + m_service).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{m_account});

    ASSERT_TRUE(m_keychain.remove(m_service, m_account).ok());
    EXPECT_FALSE(m_keychain.read(m_service, m_account).value().has_value());
    EXPECT_TRUE(m_keychain.remove(m_service, m_account).ok()) << "an item already gone is no error";
}

TEST_F(FileKeychainTest, MissingItemsAndFoldersReadAsNotFound)
{
    EXPECT_FALSE(m_keychain.read(m_service, m_account).value().has_value());
    EXPECT_FALSE(QFileInfo::exists(m_root)) << "reading creates nothing";
}

TEST_F(FileKeychainTest, TightensLooseFoldersAndFiles)
{
    const QString service = m_root + u'/' + m_service;
    ASSERT_TRUE(QDir().mkpath(service));
    ::chmod(QFile::encodeName(m_root).constData(), 0755);
    ::chmod(QFile::encodeName(service).constData(), 0777);
    // An item already there with mode 0644 shows that a write does not carry the loose mode over.
    QFile old(itemFile());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    ::chmod(QFile::encodeName(itemFile()).constData(), 0644);

    ASSERT_TRUE(m_keychain.write(m_service, m_account, "new").ok());
    EXPECT_EQ(modeOf(m_root), 0700u);
    EXPECT_EQ(modeOf(service), 0700u);
    EXPECT_EQ(modeOf(itemFile()), 0600u);
}

TEST_F(FileKeychainTest, AnItemThatCannotBeReadIsAnErrorAndStaysInPlace)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> spoil;
        int status;
        const char *reason;
    };
    const Case cases[] = {
        {"a folder where the item should be", [](const QString &path) { QDir().mkpath(path); }, EISDIR, "Is a directory"},
        {"no read permission",
         [](const QString &path) {
             QFile f(path);
             (void)f.open(QIODevice::WriteOnly);
             f.write("secret");
             f.close();
             ::chmod(QFile::encodeName(path).constData(), 0200);
         },
         EACCES, "Permission denied"},
        {"far too large",
         [](const QString &path) {
             QFile f(path);
             (void)f.open(QIODevice::WriteOnly);
             f.write(QByteArray(FileKeychain::maxItemSize + 1, 'k'));
         },
         EFBIG, "too large"},
        {"a symbolic link",
         [](const QString &path) { QFile::link(path + QStringLiteral(".elsewhere"), path); }, ELOOP, "symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Root passes the permission check, so mode 0200 would not stop the read and EACCES would
        // not come.
        if (c.status == EACCES && ::geteuid() == 0) {
            std::cout << "skipping \"" << c.name << "\": root reads every file\n";
            continue;
        }
        // Each case gets a folder of its own, since the item has the same name in all of them and
        // one case's obstacle would still be there for the next.
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("keychain"));
        FileKeychain keychain(root);
        const QString path = root + u'/' + m_service + u'/' + m_account;
        QDir().mkpath(root + u'/' + m_service);
        c.spoil(path);

        const auto read = keychain.read(m_service, m_account);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().status, c.status);
        EXPECT_TRUE(read.error().reason.contains(QLatin1StringView(c.reason))) << read.error().reason.toStdString();
        EXPECT_TRUE(read.error().reason.contains(path)) << read.error().reason.toStdString();
        // The link points at a file that is not there, so exists(), which follows links, is false
        // for it; isSymLink() shows that the link itself remains.
        EXPECT_TRUE(QFileInfo(path).exists() || QFileInfo(path).isSymLink());
    }
}

TEST_F(FileKeychainTest, NamesCannotLeaveTheirFolder)
{
    const QString bad[] = {
        QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../escape"),
        QStringLiteral("a/b"), QStringLiteral("/abs"), QStringLiteral("nul\u0000x"), QString(300, u'n'),
    };
    // Each name is tried as the service and as the account, so both parts of the path must be
    // checked. As a C string the name with the NUL would end at "nul", and 300 letters exceed the
    // 255 bytes common Linux file systems allow.
    for (const QString &name : bad) {
        SCOPED_TRACE(name.toStdString());
        for (const auto &[service, account] : {std::pair{name, m_account}, std::pair{m_service, name}}) {
            const auto written = m_keychain.write(service, account, "x");
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().status, EINVAL);
            EXPECT_FALSE(m_keychain.read(service, account).ok());
            EXPECT_FALSE(m_keychain.remove(service, account).ok());
        }
    }
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
        << "nothing was created anywhere";
}

TEST(MemoryKeychain, KeepsItemsAndPlaysRefusals)
{
    MemoryKeychain keychain;
    const QString s = QStringLiteral("svc"), a = QStringLiteral("acct");
    EXPECT_FALSE(keychain.read(s, a).value().has_value());
    ASSERT_TRUE(keychain.write(s, a, "one").ok());
    ASSERT_TRUE(keychain.write(s, a, "two").ok());
    EXPECT_EQ(keychain.read(s, a).value(), QByteArray("two"));
    EXPECT_FALSE(keychain.read(s, QStringLiteral("other")).value().has_value());

    // The failure holds for this pair until nullopt clears it, and the refused remove leaves the
    // item alone: the later read still gives "two".
    keychain.setFailure(s, a, KeychainError{EIO, QStringLiteral("refused")});
    EXPECT_EQ(keychain.read(s, a).error(), (KeychainError{EIO, QStringLiteral("refused")}));
    EXPECT_FALSE(keychain.remove(s, a).ok());
    keychain.setFailure(s, a, std::nullopt);
    EXPECT_EQ(keychain.read(s, a).value(), QByteArray("two"));
    ASSERT_TRUE(keychain.remove(s, a).ok());
    EXPECT_EQ(keychain.size(), 0);
}

} // namespace
} // namespace kestrel
