/*
 * Tests a list of paired devices kept as JSON in Settings: adding, removing, migrating an older
 * single-device record, reading damaged values and deriving the channel key. The fixture gives
 * each test a settings file in a temporary directory, an in-memory keychain and a spy on the
 * changed signal. Several tests plant raw values through m_settings, then check what the store
 * makes of them or leaves behind. Table-driven tests reuse one store for their cases, so each
 * round first overwrites the state left by the previous one.
 */
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

const QString peersKey(Pairing::pairedPeersKey);
const QString legacyKey(Pairing::pairedDeviceKey);

// Two peers made here share a key exactly when their keyByte is equal, which lets a test collide
// on id and on key independently. The date has a fraction, so comparing whole peers also notices a
// store that rounds to seconds.
PairedPeer peer(const char *id, DeviceRole role, char keyByte)
{
    return PairedPeer{QLatin1StringView(id), QStringLiteral("Device ") + QLatin1StringView(id), role,
                      QByteArray(32, keyByte), Date{700000000.5}, false};
}

// "A,B" as a list of ids; "" is none.
QStringList ids(const char *csv)
{
    // Without SkipEmptyParts, "" would split into one empty string and never equal the ids of an
    // empty list.
    return QString::fromLatin1(csv).split(u',', Qt::SkipEmptyParts);
}

QStringList idsOf(const QList<PairedPeer> &peers)
{
    QStringList ids;
    for (const auto &p : peers)
        ids.append(p.id);
    return ids;
}

// Member order matters: each member is built from those above it, and destruction runs in reverse,
// so the spy goes before the store and the store before its settings and identity.
class PairingStoreTest : public ::testing::Test {
protected:
    QTemporaryDir m_dir;
    Settings m_settings{m_dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain m_keychain;
    DeviceIdentity m_identity{m_keychain};
    PairingStore m_store{m_settings, m_identity};
    QSignalSpy m_changed{&m_store, &PairingStore::changed};
};

TEST_F(PairingStoreTest, AddingReplacesTheSameDeviceByIdOrByKey)
{
    const struct {
        const char *name;
        PairedPeer added;
        // The expected ids are in stored order. In the last case the list is A, B, C with keys a,
        // b, c: the new A matches the old A by id and C by key, so only B stays and the new A
        // follows it.
        const char *ids;
    } cases[] = {
        {"a new device goes to the end", peer("D", DeviceRole::phone, 'd'), "A,B,C,D"},
        {"the same id is replaced and moves to the end", peer("A", DeviceRole::mac, 'z'), "B,C,A"},
        {"the same key under a new id drops the old entry", peer("N", DeviceRole::phone, 'b'), "A,C,N"},
        {"matching one by id and another by key drops both", peer("A", DeviceRole::phone, 'c'), "B,A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_store.save({peer("A", DeviceRole::mac, 'a'), peer("B", DeviceRole::phone, 'b'), peer("C", DeviceRole::mac, 'c')});
        // The save above announces too, so the spy is emptied to make the count below belong to
        // add alone.
        m_changed.clear();
        m_store.add(c.added);
        const auto peers = m_store.peers();
        EXPECT_EQ(idsOf(peers), ids(c.ids));
        // Compares the whole peer, so a replacement must take the name, role and key of the added
        // one and not merge them with the old entry.
        EXPECT_EQ(peers.last(), c.added);
        EXPECT_EQ(m_changed.count(), 1);
    }
}

TEST_F(PairingStoreTest, EveryChangeIsAnnouncedWithTheNewListInPlace)
{
    QList<QStringList> seen;
    // The list is read inside the slot, not afterwards, so a signal sent before the new list is
    // stored would record the previous ids.
    QObject::connect(&m_store, &PairingStore::changed, &m_store, [&] { seen.append(idsOf(m_store.peers())); });

    m_store.add(peer("A", DeviceRole::mac, 'a'));
    m_store.add(peer("B", DeviceRole::phone, 'b'));
    m_store.remove(QStringLiteral("A"));
    // Removing an unknown id changes nothing but is still announced, which is why B appears twice
    // in a row in the expected lists.
    m_store.remove(QStringLiteral("not stored"));
    m_store.save({peer("C", DeviceRole::mac, 'c')});
    m_store.clear();

    const QList<QStringList> expected{ids("A"), ids("A,B"), ids("B"), ids("B"), ids("C"), ids("")};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(m_changed.count(), expected.size());
}

TEST_F(PairingStoreTest, ReadingMakesNoAnnouncement)
{
    m_settings.setData(legacyKey, R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})");
    (void)m_store.peers();
    (void)m_store.primaryPeer();
    EXPECT_EQ(m_changed.count(), 0) << "not even the legacy migration";
}

TEST_F(PairingStoreTest, RemovingTheLastPeerKeepsAnEmptyListSoLegacyNeverReturns)
{
    m_settings.setData(legacyKey, R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})");
    // This read is also a step of the test: it performs the migration, so the remove below works
    // on a list that is already stored.
    ASSERT_EQ(m_store.peers().size(), 1);
    m_store.remove(QStringLiteral("legacy-phone"));
    // The entry must stay as an empty list and not vanish, because a missing entry is what makes a
    // read turn to the legacy record.
    EXPECT_EQ(m_settings.data(peersKey), QByteArray("[]"));
    EXPECT_TRUE(m_store.peers().isEmpty());
}

TEST_F(PairingStoreTest, ARevokedLegacyDeviceStaysGoneWhenTheListIsLost)
{
    m_settings.setData(legacyKey, R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})");
    ASSERT_EQ(m_store.peers().size(), 1);
    m_store.add(peer("B", DeviceRole::mac, 'b'));
    m_store.remove(QStringLiteral("legacy-phone"));
    // Removing the migrated peer deletes its source record as well. Otherwise losing the list, as
    // simulated next, would migrate the revoked device again.
    EXPECT_FALSE(m_settings.contains(legacyKey));

    // The list gone (a damaged settings file is written anew without it): nothing comes back.
    m_settings.remove(peersKey);
    EXPECT_TRUE(m_store.peers().isEmpty());

    // Removing another peer leaves a legacy record alone.
    m_settings.setData(legacyKey, R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})");
    m_store.add(peer("C", DeviceRole::mac, 'c'));
    m_store.remove(QStringLiteral("C"));
    EXPECT_TRUE(m_settings.contains(legacyKey));
}

TEST_F(PairingStoreTest, MigratesTheLegacyDeviceOnce)
{
    const QByteArray key(32, '\x07');
    // The unknown "extra" field must not make the record unreadable.
    m_settings.setData(legacyKey, QByteArray(R"({"name":"Ana's iPhone","role":"phone","pubKeyAgreement":")")
                                      + key.toBase64() + R"(","pairedAt":712345678.25,"extra":1})");
    // The old record carries no id, so the migrated peer gets "legacy-phone" and is marked as
    // legacy by the final true.
    const PairedPeer expected{QStringLiteral("legacy-phone"), QStringLiteral("Ana's iPhone"), DeviceRole::phone, key,
                              Date{712345678.25}, true};
    EXPECT_EQ(m_store.peers(), QList<PairedPeer>{expected});
    EXPECT_TRUE(m_settings.contains(legacyKey)) << "the legacy record stays for older readers";
    // The read itself stored the migrated list, and the presence of that list is what stops a
    // second migration.
    ASSERT_TRUE(m_settings.data(peersKey).has_value());

    // A later change of the legacy record is not migrated again.
    m_settings.setData(legacyKey, R"({"name":"Other","role":"mac","pubKeyAgreement":"AAAA","pairedAt":1})");
    EXPECT_EQ(m_store.peers(), QList<PairedPeer>{expected});
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(m_store.pairedDevice(), (PairedDevice{expected.name, expected.role, key, expected.pairedAt}));
}

TEST_F(PairingStoreTest, UnreadableStoredValuesReadAsNoPeersAndStayUntilTheNextSave)
{
    // The readable base. Several cases copy it and damage one detail; the copy is needed because
    // replace changes the array in place.
    const QByteArray good =
        R"([{"id":"A","name":"A","role":"mac","pubKeyAgreement":"AAAA","pairedAt":1.5,"legacy":false}])";
    const struct {
        const char *name;
        // A null array, written {}, means that the entry is absent, for the list and the legacy
        // record alike.
        QByteArray list;
        QByteArray legacy;
    } cases[] = {
        {"an element lacks legacy", R"([{"id":"A","name":"A","role":"mac","pubKeyAgreement":"AAAA","pairedAt":1}])", {}},
        {"a role of the wrong case", QByteArray(good).replace("\"mac\"", "\"Mac\""), {}},
        {"a date as text", QByteArray(good).replace("1.5", "\"1.5\""), {}},
        {"a key that is not base64", QByteArray(good).replace("AAAA", "not base64!"), {}},
        {"an object instead of a list", good.mid(1, good.size() - 2), {}},
        {"not JSON", "[{", {}},
        // An unreadable list is not a missing one: the legacy record is not consulted.
        {"a legacy record beside it", "[{", R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})"},
        {"only an unreadable legacy record", {}, R"({"name":"Old","role":"tablet","pubKeyAgreement":"AAAA","pairedAt":1})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_settings.remove(peersKey);
        m_settings.remove(legacyKey);
        if (!c.list.isNull())
            m_settings.setData(peersKey, c.list);
        if (!c.legacy.isNull())
            m_settings.setData(legacyKey, c.legacy);
        EXPECT_TRUE(m_store.peers().isEmpty());
        EXPECT_FALSE(m_store.primaryPeer().has_value());
        // Reading must leave the stored bytes untouched. In the last case the list must also stay
        // absent, so a failed migration does not store an empty list.
        EXPECT_EQ(m_settings.data(peersKey), c.list.isNull() ? std::nullopt : std::optional(c.list));
        EXPECT_EQ(m_settings.data(legacyKey), c.legacy.isNull() ? std::nullopt : std::optional(c.legacy));
    }
    // The control for the table: the undamaged base does read as a peer, so the empty results
    // above come from the damage.
    m_settings.setData(peersKey, good);
    EXPECT_EQ(idsOf(m_store.peers()), ids("A")) << "the readable form of the same list";
}

TEST_F(PairingStoreTest, AWriteKeepsAnUnreadableListAsideFirst)
{
    const QString aside = peersKey + u".unreadable"_s;
    m_settings.setData(peersKey, "[{broken");
    // The unreadable list counts as empty here, so A becomes the only peer, while the old bytes
    // move under the ".unreadable" key.
    m_store.add(peer("A", DeviceRole::phone, 'a'));
    EXPECT_EQ(idsOf(m_store.peers()), ids("A"));
    EXPECT_EQ(m_settings.data(aside), QByteArray("[{broken"));

    // A second, different unreadable value does not replace the first one kept.
    m_settings.setData(peersKey, "[{other");
    m_store.clear();
    EXPECT_EQ(m_settings.data(aside), QByteArray("[{broken"));
    // The first value kept has no number, so the second gets "-2". Clearing sets a damaged list
    // aside just as adding does.
    EXPECT_EQ(m_settings.data(aside + u"-2"_s), QByteArray("[{other"));

    // A readable list is replaced as it always was, nothing kept aside.
    m_store.add(peer("B", DeviceRole::phone, 'b'));
    m_store.remove(u"B"_s);
    // The add wrote where no list was stored and the remove replaced a readable one, so neither
    // had anything to set aside.
    EXPECT_FALSE(m_settings.contains(aside + u"-3"_s));
}

TEST_F(PairingStoreTest, WritesTheSharedJsonForm)
{
    m_store.save({PairedPeer{QStringLiteral("ID-1"), QStringLiteral("Ana's iPhone"), DeviceRole::phone,
                             QByteArray(32, '\x01'), Date{712345678.25}, false}});
    // The stored bytes are parsed before comparing, so spacing and field order are free, but a
    // missing, extra or differently typed field fails.
    const QJsonArray array = QJsonDocument::fromJson(*m_settings.data(peersKey)).array();
    ASSERT_EQ(array.size(), 1);
    const QJsonObject expected{{u"id"_s, u"ID-1"_s},
                               {u"name"_s, u"Ana's iPhone"_s},
                               {u"role"_s, u"phone"_s},
                               {u"pubKeyAgreement"_s, QString::fromLatin1(QByteArray(32, '\x01').toBase64())},
                               {u"pairedAt"_s, 712345678.25},
                               {u"legacy"_s, false}};
    EXPECT_EQ(array.at(0).toObject(), expected);
}

TEST_F(PairingStoreTest, AListThatCannotBeEncodedLeavesTheStoredOneAndStillAnnounces)
{
    m_store.save({peer("A", DeviceRole::mac, 'a')});
    const auto before = m_settings.data(peersKey);
    m_changed.clear();
    PairedPeer broken = peer("B", DeviceRole::phone, 'b');
    // JSON has no form for NaN, so this one date makes the whole new list impossible to encode.
    broken.pairedAt = Date{std::nan("")};
    m_store.add(broken);
    EXPECT_EQ(m_settings.data(peersKey), before);
    EXPECT_EQ(idsOf(m_store.peers()), ids("A"));
    // The signal comes even though nothing was written, so a listener must read the list again and
    // not assume that it changed.
    EXPECT_EQ(m_changed.count(), 1);
}

TEST_F(PairingStoreTest, PrimaryPeerIsTheFirstPhoneElseTheFirstPeer)
{
    const struct {
        const char *name;
        QList<PairedPeer> peers;
        std::optional<QString> primary;
    } cases[] = {
        {"a phone after a mac",
         {peer("A", DeviceRole::mac, 'a'), peer("B", DeviceRole::phone, 'b'), peer("C", DeviceRole::phone, 'c')},
         QStringLiteral("B")},
        {"only macs", {peer("A", DeviceRole::mac, 'a'), peer("D", DeviceRole::mac, 'd')}, QStringLiteral("A")},
        {"nobody", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_store.save(c.peers);
        const auto primary = m_store.primaryPeer();
        EXPECT_EQ(primary ? std::optional(primary->id) : std::nullopt, c.primary);
        const auto device = m_store.pairedDevice();
        // This has to be an ASSERT: the block below dereferences primary after testing only
        // device.
        ASSERT_EQ(device.has_value(), primary.has_value());
        if (device) {
            EXPECT_EQ(device->pubKeyAgreement, primary->pubKeyAgreement);
        }
    }
}

TEST_F(PairingStoreTest, ChannelKeyIsTheOneThePeerComputes)
{
    EXPECT_EQ(m_store.channelKey().error(), PairingError::notPaired());
    EXPECT_EQ(m_store.channelKey().error().message(), QStringLiteral("No paired device."));

    // The phone: its own identity, which learns this Mac's public key while pairing.
    MemoryKeychain phoneKeychain;
    const DeviceIdentity phone(phoneKeychain);
    const auto macKey = m_identity.agreementKey();
    const auto phoneKey = phone.agreementKey();
    // Both results are dereferenced below, so the test must stop here if either key could not be
    // obtained.
    ASSERT_TRUE(macKey.ok() && phoneKey.ok());
    // Each side combines its own key pair with the other's public key. Here the phone does it, and
    // the checks below do the same from the Mac's side and must reach equal values.
    const auto onPhone = PairingCrypto::derive(*phoneKey, macKey->publicKey());
    ASSERT_TRUE(onPhone.ok());

    PairedPeer stored{QStringLiteral("PHONE-ID"), QStringLiteral("Phone"), DeviceRole::phone, phoneKey->publicKey(),
                      Date::now(), false};
    m_store.add(stored);
    // The store picks the peer itself, and the phone just added is the only one. The next line
    // asks the peer directly and must get the same key.
    EXPECT_EQ(m_store.channelKey().value(), onPhone->channelKey);
    EXPECT_EQ(m_store.peers().first().channelKey(m_identity).value(), onPhone->channelKey);
    EXPECT_EQ(PairingCrypto::derive(*macKey, stored.pubKeyAgreement)->sas, onPhone->sas);

    // A peer whose key is unusable yields an error, not a key.
    m_store.save({peer("BAD", DeviceRole::phone, '\0')});
    EXPECT_EQ(m_store.channelKey().error().kind, PairingError::Kind::key);
}

TEST_F(PairingStoreTest, HasEverPairedOutlivesEveryPeer)
{
    EXPECT_FALSE(m_store.hasEverPaired());
    m_store.save({peer("A", DeviceRole::mac, 'a')});
    // The flag records the act of adding, not whether the list has entries: A is stored at this
    // point and it is still false.
    EXPECT_FALSE(m_store.hasEverPaired()) << "only adding a peer counts";
    m_store.add(peer("B", DeviceRole::phone, 'b'));
    EXPECT_TRUE(m_store.hasEverPaired());
    m_store.remove(QStringLiteral("B"));
    m_store.remove(QStringLiteral("A"));
    m_store.clear();
    EXPECT_TRUE(m_store.hasEverPaired());
}

TEST_F(PairingStoreTest, ClearForgetsPeersButNotTheKeys)
{
    const QByteArray key = m_identity.agreementKey()->publicKey();
    m_settings.setData(legacyKey, R"({"name":"Old","role":"phone","pubKeyAgreement":"AAAA","pairedAt":1})");
    m_store.add(peer("A", DeviceRole::mac, 'a'));
    m_store.clear();
    EXPECT_FALSE(m_settings.contains(peersKey));
    // Clearing has to delete both entries, since a legacy record left without a list would be
    // migrated by the next read.
    EXPECT_FALSE(m_settings.contains(legacyKey));
    EXPECT_TRUE(m_store.peers().isEmpty());
    // The public key was taken before clearing, so equality shows that the identity was kept and
    // not created anew.
    EXPECT_EQ(m_identity.agreementKey()->publicKey(), key);
}

TEST_F(PairingStoreTest, SurvivesReopening)
{
    m_store.add(peer("A", DeviceRole::mac, 'a'));
    // The first Settings object is still open, so what add wrote must be visible to a second one
    // on the same path without closing the first.
    Settings reopened(m_settings.filePath());
    PairingStore again(reopened, m_identity);
    EXPECT_EQ(again.peers(), QList<PairedPeer>{peer("A", DeviceRole::mac, 'a')});
    EXPECT_TRUE(again.hasEverPaired());
}

} // namespace
} // namespace kestrel
