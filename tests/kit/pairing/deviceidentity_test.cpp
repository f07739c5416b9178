/*
 * Exercises how a device's two private keys, its id and its display name are made, stored and read
 * again. The key tests put a DeviceIdentity over a keychain, in memory or in files, and compare
 * what it hands out with the raw bytes held under the same service and account. The id tests do
 * the same with DeviceID over a Settings file in a temporary folder, reopening the file to see
 * what reached the disk. The name test passes its text straight to Pairing::deviceName. Each test
 * builds its own storage, so their order does not matter.
 */
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

// Taken from the Pairing constants rather than spelled out, so the tests look up the very items
// that DeviceIdentity stores.
const QString service(Pairing::keychainService);
const QString agreement(Pairing::agreementAccount);
const QString signing(Pairing::signingAccount);

TEST(DeviceIdentity, MakesEachKeyOnceAndKeepsIt)
{
    MemoryKeychain keychain;
    const DeviceIdentity identity(keychain);

    const auto firstAgreement = identity.agreementKey();
    const auto firstSigning = identity.signingKey();
    ASSERT_TRUE(firstAgreement.ok() && firstSigning.ok());
    // The item must be the raw private key itself, with no wrapper around it, since both sides are
    // compared byte for byte.
    EXPECT_EQ(keychain.read(service, agreement).value(), firstAgreement->rawRepresentation());
    EXPECT_EQ(keychain.read(service, signing).value(), firstSigning->rawRepresentation());
    EXPECT_EQ(keychain.size(), 2) << "public keys are never stored";
    EXPECT_EQ(firstAgreement->publicKey().size(), 32);
    EXPECT_EQ(firstSigning->publicKey().size(), 32);

    // A call that generated a key again would give another public key, so equality shows that the
    // stored one is loaded.
    EXPECT_EQ(identity.agreementKey()->publicKey(), firstAgreement->publicKey());
    EXPECT_EQ(identity.signingKey()->publicKey(), firstSigning->publicKey());
    // A second DeviceIdentity over the same keychain has no history of its own; the match proves
    // that the key comes from the keychain and not from the first object.
    EXPECT_EQ(DeviceIdentity(keychain).agreementKey()->publicKey(), firstAgreement->publicKey());
}

TEST(DeviceIdentity, ResetMakesFreshKeysNextTime)
{
    MemoryKeychain keychain;
    const DeviceIdentity identity(keychain);
    identity.reset(); // nothing stored yet: fine
    const QByteArray before = identity.agreementKey()->publicKey();
    (void)identity.signingKey();
    identity.reset();
    // The signingKey() call above put a second item there, so zero shows that reset drops both
    // keys and not just the agreement key.
    EXPECT_EQ(keychain.size(), 0);
    const QByteArray after = identity.agreementKey()->publicKey();
    EXPECT_NE(after, before);
    // The replacement is kept in its turn: without storing it, this call would give a third key.
    EXPECT_EQ(identity.agreementKey()->publicKey(), after);
}

TEST(DeviceIdentity, AKeyThatCannotBeUsedIsReportedAndNeverReplaced)
{
    // A new key would silently end every pairing, so each failure leaves the item alone.
    struct Case {
        const char *name;
        std::function<void(MemoryKeychain &)> setUp;
        PairingError::Kind kind;
    };
    // The first item has a valid length of 32 bytes, so nothing but the refused read can make the
    // call fail. The second is read without trouble but is one byte too short for a key, hence the
    // other error kind.
    const Case cases[] = {
        {"the keychain refuses the read",
         [](MemoryKeychain &k) {
             (void)k.write(service, agreement, QByteArray(32, 'a'));
             k.setFailure(service, agreement, KeychainError{EACCES, QStringLiteral("cannot open x: Permission denied")});
         },
         PairingError::Kind::keychain},
        {"the stored key is 31 bytes", [](MemoryKeychain &k) { (void)k.write(service, agreement, QByteArray(31, 'a')); },
         PairingError::Kind::key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeychain keychain;
        c.setUp(keychain);
        const DeviceIdentity identity(keychain);
        // Asked twice, because a first call that replaced the item would report its error and then
        // let the second succeed.
        for (int call = 0; call < 2; ++call) {
            const auto key = identity.agreementKey();
            ASSERT_FALSE(key.ok());
            EXPECT_EQ(key.error().kind, c.kind);
        }
        // Lifted before the check below, which otherwise would get the set error back instead of
        // the item.
        keychain.setFailure(service, agreement, std::nullopt);
        EXPECT_EQ(keychain.read(service, agreement).value()->at(0), 'a') << "the stored item is untouched";
    }

    MemoryKeychain refusing;
    // EACCES is 13 on Linux, which is where the number in the expected message comes from.
    refusing.setFailure(service, agreement, KeychainError{EACCES, QStringLiteral("cannot open x: Permission denied")});
    EXPECT_EQ(DeviceIdentity(refusing).agreementKey().error().message(),
              QStringLiteral("keychain error 13: cannot open x: Permission denied"));
}

TEST(DeviceIdentity, AKeyThatCannotBeStoredIsNotHandedOut)
{
    MemoryKeychain keychain;
    keychain.setFailure(service, signing, KeychainError{ENOSPC, QStringLiteral("No space left on device")});
    const auto key = DeviceIdentity(keychain).signingKey();
    ASSERT_FALSE(key.ok());
    // Built from the status and text the keychain was told to give, so the cause must reach the
    // caller unreplaced.
    EXPECT_EQ(key.error(), PairingError::keychain(ENOSPC, QStringLiteral("No space left on device")));
}

TEST(DeviceIdentity, LivesInPrivateFilesOfTheFileKeychain)
{
    // Declared first and so destroyed last: the folder goes after the keychain that works in it.
    QTemporaryDir dir;
    // filePath just builds a name. Nothing here creates the folder, so the first key request has
    // to.
    const QString root = dir.filePath(QStringLiteral("keychain"));
    FileKeychain keychain(root);
    const DeviceIdentity identity(keychain);
    const auto key = identity.agreementKey();
    ASSERT_TRUE(key.ok());
    // An item is one file, with the service as its folder and the account as its file name.
    const QString item = root + u'/' + service + u'/' + agreement;
    QFile file(item);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), key->rawRepresentation());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(item).constData(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100600 becomes 0600, read and write for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Damage the item: the error names the system's reason and nothing overwrites it.
    ASSERT_TRUE(QFile::remove(item));
    // A folder in the item's place makes the read fail with EISDIR for root too, whom permission
    // bits would not stop.
    ASSERT_TRUE(QDir().mkpath(item));
    const auto broken = identity.agreementKey();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().status, EISDIR);
    EXPECT_TRUE(broken.error().message().contains(QStringLiteral("Is a directory")));
    EXPECT_TRUE(QFileInfo(item).isDir());
}

TEST(DeviceIdentity, RacingFirstUsersGetOneKey)
{
    QTemporaryDir dir;
    FileKeychain keychain(dir.filePath(QStringLiteral("keychain")));
    const DeviceIdentity identity(keychain);
    // Sized before the threads start and not grown later, so the references to its elements stay
    // valid. Each thread writes its own element, which needs no lock.
    std::vector<QByteArray> seen(8);
    std::vector<std::thread> threads;
    for (auto &slot : seen)
        threads.emplace_back([&] {
            auto key = identity.agreementKey();
            // A failed call leaves an empty array, which cannot equal the stored key, so the
            // comparison at the end reports it without an assertion inside the thread.
            slot = key ? key->publicKey() : QByteArray();
        });
    for (auto &t : threads)
        t.join();
    // Read after the race. A thread that made a key of its own and lost to another would hold
    // something else than what ended up in the file.
    const QByteArray stored = identity.agreementKey()->publicKey();
    for (const QByteArray &key : seen)
        EXPECT_EQ(key, stored);
}

TEST(DeviceIdentity, ChannelKeysFollowTheStoredKey)
{
    MemoryKeychain keychain;
    const DeviceIdentity identity(keychain);
    auto phone = AgreementKey::generate();
    auto tablet = AgreementKey::generate();
    ASSERT_TRUE(phone.ok() && tablet.ok());
    // Works from the peer's side, with the peer's private key and this identity's public key; both
    // directions give the same key. It asks for the public key at each call and so follows a
    // replaced one.
    auto expected = [&](const AgreementKey &peer) {
        return PairingCrypto::derive(peer, identity.agreementKey()->publicKey())->channelKey;
    };

    const QByteArray first = identity.channelKey(phone->publicKey()).value();
    EXPECT_EQ(first, expected(*phone));
    EXPECT_EQ(identity.channelKey(phone->publicKey()).value(), first);
    // A second peer must get its own channel key, not the one just worked out for the first.
    EXPECT_EQ(identity.channelKey(tablet->publicKey()).value(), expected(*tablet));

    // The private key replaced behind the identity's back, then removed: never a stale key.
    auto replacement = AgreementKey::generate();
    ASSERT_TRUE(keychain.write(service, agreement, replacement->rawRepresentation()).ok());
    const QByteArray second = identity.channelKey(phone->publicKey()).value();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, expected(*phone));
    identity.reset();
    // After the reset nothing is stored, so this call has to make a new private key before it can
    // derive.
    const QByteArray third = identity.channelKey(phone->publicKey()).value();
    EXPECT_NE(third, second);
    EXPECT_EQ(third, expected(*phone));

    // Channel keys were handed out for this peer before; none of them may be returned while the
    // stored key cannot be read.
    keychain.setFailure(service, agreement, KeychainError{EIO, QStringLiteral("Input/output error")});
    EXPECT_EQ(identity.channelKey(phone->publicKey()).error().kind, PairingError::Kind::keychain);
    keychain.setFailure(service, agreement, std::nullopt);
    ASSERT_TRUE(keychain.write(service, agreement, QByteArray(31, 'k')).ok());
    EXPECT_EQ(identity.channelKey(phone->publicKey()).error().kind, PairingError::Kind::key);
}

TEST(DeviceID, IsMadeOnceAsAnUpperCaseUuid)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s.ini"));
    const QString key(Pairing::deviceIdKey);
    QString id;
    {
        // The block ends this Settings before the file is opened again, so the id found afterwards
        // has to come from the file.
        Settings settings(file);
        id = DeviceID::current(settings);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                        .match(id)
                        .hasMatch())
            << id.toStdString();
        EXPECT_EQ(settings.string(key), id);
        EXPECT_EQ(DeviceID::current(settings), id);
    }
    Settings reopened(file);
    EXPECT_EQ(DeviceID::current(reopened), id) << "kept across launches";

    reopened.setString(key, QStringLiteral("phone-made-id"));
    EXPECT_EQ(DeviceID::current(reopened), QStringLiteral("phone-made-id")) << "a stored id is returned unchanged";
    // An empty id counts as none, just like a removed one: both lead to a new id that is then
    // kept.
    for (const bool empty : {true, false}) {
        if (empty)
            reopened.setString(key, QString());
        else
            reopened.remove(key);
        const QString fresh = DeviceID::current(reopened);
        EXPECT_EQ(fresh.size(), 36);
        EXPECT_NE(fresh, id);
        EXPECT_EQ(DeviceID::current(reopened), fresh);
    }
}

// What only holds the id until it is used learns it without a first start storing one, and
// learns the one current() then stores.
TEST(DeviceID, TheUpcomingIdIsTheOneStoredLaterAndWritesNothing)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s.ini"));
    Settings settings(file);
    // A file that cannot be opened reads as empty, so a file that is missing before and after
    // compares as unchanged.
    const auto bytes = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = bytes();
    const QString upcoming = DeviceID::upcoming(settings);
    EXPECT_EQ(upcoming.size(), 36);
    EXPECT_EQ(DeviceID::upcoming(settings), upcoming);
    EXPECT_FALSE(settings.string(QString(Pairing::deviceIdKey)));
    EXPECT_EQ(bytes(), before) << "nothing written";
    EXPECT_EQ(DeviceID::current(settings), upcoming);
    // Read through a second Settings, which shows that current() brought the id to the file.
    EXPECT_EQ(Settings(file).string(QString(Pairing::deviceIdKey)), upcoming);
    EXPECT_EQ(DeviceID::upcoming(settings), upcoming);
}

TEST(DeviceName, ThePrettyHostNameFirstThenTheHostNameThenMac)
{
    // The text has the KEY=value form of a machine-info file with shell-like quoting. In the bare
    // case the backslash keeps the blank and the comment is cut off, leaving "Desk 2". In the
    // UTF-8 case the bytes c3 ab become U+00EB and e2 80 99 become U+2019.
    const struct {
        const char *name;
        QByteArray machineInfo;
        QString host;
        QString expected;
    } cases[] = {
        {"quoted, with blanks", "CHASSIS=vm\nPRETTY_HOSTNAME=\"Ada's Studio\"\n", u"vm"_s, u"Ada's Studio"_s},
        {"single-quoted", "PRETTY_HOSTNAME='Build \"box\"'\n", u"vm"_s, u"Build \"box\""_s},
        {"bare, escapes kept as characters", "PRETTY_HOSTNAME=Desk\\ 2 # a comment", u"vm"_s, u"Desk 2"_s},
        {"UTF-8 text", "PRETTY_HOSTNAME=\"Zo\xc3\xab\xe2\x80\x99s Mac\"", u"vm"_s, u"Zo\u00eb\u2019s Mac"_s},
        {"empty falls back", "PRETTY_HOSTNAME=\"\"\n", u"vm"_s, u"vm"_s},
        {"another key only", "ICON_NAME=computer-vm\n", u"vm"_s, u"vm"_s},
        {"a commented line", "#PRETTY_HOSTNAME=Old\n", u"vm"_s, u"vm"_s},
        {"no file, no host name", "", QString(), u"Mac"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pairing::deviceName(c.machineInfo, c.host), c.expected);
    }
}

} // namespace
} // namespace kestrel
