#include "kit/pairing/deviceidentity.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"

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

} // namespace

QString DeviceID::current(Settings &settings)
{
    std::lock_guard lock(creationMutex());
    const QString key(Pairing::deviceIdKey);
    // An empty id would name no record at all, so it counts as none.
    if (auto stored = settings.string(key); stored && !stored->isEmpty())
        return *stored;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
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
Result<Key, PairingError> DeviceIdentity::keyOnFirstUse(QLatin1StringView account) const
{
    const QString service(Pairing::keychainService);
    const QString name(account);
    std::lock_guard lock(creationMutex());
    const auto stored = m_keychain.read(service, name);
    if (!stored) {
        qCWarning(lcPairing, "cannot read the key %s: %s", qUtf8Printable(name), qUtf8Printable(stored.error().reason));
        return keychainError(stored.error());
    }
    // A stored key the library rejects stays where it is, to be looked at rather than lost.
    if (stored->has_value())
        return Key::fromRawRepresentation(**stored);
    auto fresh = Key::generate();
    if (!fresh)
        return fresh.error();
    if (auto written = m_keychain.write(service, name, fresh->rawRepresentation()); !written) {
        qCWarning(lcPairing, "cannot store the key %s: %s", qUtf8Printable(name), qUtf8Printable(written.error().reason));
        return keychainError(written.error());
    }
    qCInfo(lcPairing, "made a new key %s", qUtf8Printable(name));
    return fresh;
}

Result<AgreementKey, PairingError> DeviceIdentity::agreementKey() const
{
    return keyOnFirstUse<AgreementKey>(Pairing::agreementAccount);
}

Result<SigningKey, PairingError> DeviceIdentity::signingKey() const
{
    return keyOnFirstUse<SigningKey>(Pairing::signingAccount);
}

void DeviceIdentity::reset() const
{
    std::lock_guard lock(creationMutex());
    const QString service(Pairing::keychainService);
    for (QLatin1StringView account : {Pairing::agreementAccount, Pairing::signingAccount}) {
        if (auto removed = m_keychain.remove(service, QString(account)); !removed)
            qCWarning(lcPairing, "cannot delete the key %s: %s", account.data(), qUtf8Printable(removed.error().reason));
    }
}

} // namespace kestrel
