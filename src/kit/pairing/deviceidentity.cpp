#include "kit/pairing/deviceidentity.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"

#include <QCryptographicHash>
#include <QUuid>

#include <mutex>

namespace kestrel {
namespace {

// Reading an id or key and making it when missing is one step under this lock, so two
// first users in this process cannot each make their own and have one silently lost.
std::mutex &creationMutex()
{
    static std::mutex mutex;
    return mutex;
}

PairingError keychainError(const KeychainError &error) { return PairingError::keychain(error.status, error.reason); }

// An id made for a settings file that stores none yet, until it is stored.
struct Made {
    const Settings *settings = nullptr;
    QString id;
};
Made &made()
{
    static Made value;
    return value;
}

QString madeFor(const Settings &settings)
{
    Made &m = made();
    if (m.settings != &settings || m.id.isEmpty())
        m = Made{&settings, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()};
    return m.id;
}

} // namespace

QString DeviceID::upcoming(Settings &settings)
{
    std::lock_guard lock(creationMutex());
    if (auto stored = settings.string(QString(Pairing::deviceIdKey)); stored && !stored->isEmpty())
        return *stored;
    return madeFor(settings);
}

QString DeviceID::upcoming() { return upcoming(Settings::shared()); }

QString DeviceID::current(Settings &settings)
{
    std::lock_guard lock(creationMutex());
    const QString key(Pairing::deviceIdKey);
    // An empty id would name no record at all, so it counts as none.
    if (auto stored = settings.string(key); stored && !stored->isEmpty())
        return *stored;
    const QString id = madeFor(settings);
    made() = Made{};
    settings.setString(key, id);
    // Other devices learn the id at once; a crash must not leave us with a different one.
    settings.sync();
    qCInfo(lcPairing, "made device id %s", qUtf8Printable(id));
    return id;
}

QString DeviceID::current() { return current(Settings::shared()); }

DeviceIdentity::DeviceIdentity(Keychain &keychain) : m_keychain(keychain) {}

DeviceIdentity &DeviceIdentity::shared()
{
    static DeviceIdentity instance(Keychain::shared());
    return instance;
}

template <class Key>
Result<QByteArray, PairingError> DeviceIdentity::rawKeyOnFirstUse(QLatin1StringView account) const
{
    const QString service(Pairing::keychainService);
    const QString name(account);
    std::lock_guard lock(creationMutex());
    const auto stored = m_keychain.read(service, name);
    if (!stored) {
        qCWarning(lcPairing, "cannot read the key %s: %s", qUtf8Printable(name), qUtf8Printable(stored.error().reason));
        return keychainError(stored.error());
    }
    // A stored key the library rejects is returned as it is, so the caller reports it and
    // it stays where it is, to be looked at rather than lost.
    if (stored->has_value())
        return **stored;
    auto fresh = Key::generate();
    if (!fresh)
        return fresh.error();
    const QByteArray raw = fresh->rawRepresentation();
    if (auto written = m_keychain.write(service, name, raw); !written) {
        qCWarning(lcPairing, "cannot store the key %s: %s", qUtf8Printable(name), qUtf8Printable(written.error().reason));
        return keychainError(written.error());
    }
    qCInfo(lcPairing, "made a new key %s", qUtf8Printable(name));
    return raw;
}

Result<AgreementKey, PairingError> DeviceIdentity::agreementKey() const
{
    auto raw = rawKeyOnFirstUse<AgreementKey>(Pairing::agreementAccount);
    if (!raw)
        return raw.error();
    return AgreementKey::fromRawRepresentation(*raw);
}

Result<SigningKey, PairingError> DeviceIdentity::signingKey() const
{
    auto raw = rawKeyOnFirstUse<SigningKey>(Pairing::signingAccount);
    if (!raw)
        return raw.error();
    return SigningKey::fromRawRepresentation(*raw);
}

Result<QByteArray, PairingError> DeviceIdentity::channelKey(const QByteArray &peerPublicKey) const
{
    auto raw = rawKeyOnFirstUse<AgreementKey>(Pairing::agreementAccount);
    if (!raw)
        return raw.error();
    // Named by both inputs, so a replaced private key can never be served a stale result.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(*raw);
    hash.addData(peerPublicKey);
    const QByteArray name = hash.result();
    const bool wellFormed = raw->size() == AgreementKey::rawSize && peerPublicKey.size() == AgreementKey::rawSize;
    if (wellFormed) {
        std::lock_guard lock(m_derivedMutex);
        if (auto known = m_derived.constFind(name); known != m_derived.cend())
            return *known;
    }
    auto key = AgreementKey::fromRawRepresentation(*raw);
    if (!key)
        return key.error();
    auto crypto = PairingCrypto::derive(*key, peerPublicKey);
    if (!crypto)
        return crypto.error();
    std::lock_guard lock(m_derivedMutex);
    if (m_derived.size() >= maxDerivedKeys)
        m_derived.clear();
    m_derived.insert(name, crypto->channelKey);
    return std::move(crypto->channelKey);
}

void DeviceIdentity::reset() const
{
    {
        std::lock_guard lock(m_derivedMutex);
        m_derived.clear();
    }
    std::lock_guard lock(creationMutex());
    const QString service(Pairing::keychainService);
    for (QLatin1StringView account : {Pairing::agreementAccount, Pairing::signingAccount}) {
        if (auto removed = m_keychain.remove(service, QString(account)); !removed)
            qCWarning(lcPairing, "cannot delete the key %s: %s", account.data(), qUtf8Printable(removed.error().reason));
    }
}

} // namespace kestrel
