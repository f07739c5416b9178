#include "kit/pairing/pairingstore.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"

#include <QJsonDocument>

#include <algorithm>

namespace kestrel {
namespace {

Result<QList<PairedPeer>> decodePeers(const QByteArray &data)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return makeError(QStringLiteral("not JSON: ") + parseError.errorString());
    if (!doc.isArray())
        return makeError(QStringLiteral("not a JSON array"));
    QList<PairedPeer> peers;
    json::ReadContext ctx;
    if (!json::readValue(QJsonValue(doc.array()), peers, ctx))
        return makeError(ctx.message());
    return peers;
}

Result<QByteArray> encodePeers(const QList<PairedPeer> &peers)
{
    json::WriteContext ctx;
    const QJsonValue array = json::writeValue(peers, ctx);
    if (ctx.failed())
        return makeError(ctx.message());
    return QJsonDocument(array.toArray()).toJson(QJsonDocument::Compact);
}

} // namespace

PairingStore::PairingStore(Settings &settings, const DeviceIdentity &identity, QObject *parent)
    : QObject(parent), m_settings(settings), m_identity(identity)
{
    // A person who edits the list in the file means it as Revoke means it: whoever reads the
    // paired devices (the server's keys, the links they hold, the windows) hears of it at once.
    connect(&m_settings, &Settings::changedInFile, this, [this](const QString &key) {
        if (key != Pairing::pairedPeersKey && key != Pairing::pairedDeviceKey)
            return;
        qCInfo(lcPairing, "the paired devices were changed in %s: %lld paired now",
               qUtf8Printable(m_settings.filePath()), qlonglong(peers().size()));
        Q_EMIT changed();
    });
}

PairingStore &PairingStore::shared()
{
    static PairingStore *instance = new PairingStore(Settings::shared(), DeviceIdentity::shared());
    return *instance;
}

void PairingStore::migrateLegacy()
{
    if (m_settings.data(QString(Pairing::pairedPeersKey)))
        return;
    const auto legacyData = m_settings.data(QString(Pairing::pairedDeviceKey));
    if (!legacyData)
        return;
    const auto device = json::decode<PairedDevice>(*legacyData);
    if (!device) {
        qCWarning(lcPairing, "ignoring an unreadable legacy paired device: %s", qUtf8Printable(device.error().message));
        return;
    }
    const PairedPeer peer{
        QStringLiteral("legacy-") + rawValue(device->role), device->name, device->role,
        device->pubKeyAgreement, device->pairedAt, true,
    };
    auto encoded = encodePeers({peer});
    if (!encoded)
        return;
    // The legacy record stays for older readers; the list now takes precedence.
    m_settings.setData(QString(Pairing::pairedPeersKey), *encoded);
    m_settings.sync();
    qCInfo(lcPairing, "moved the legacy paired device into the peer list");
}

QList<PairedPeer> PairingStore::peers()
{
    migrateLegacy();
    const auto data = m_settings.data(QString(Pairing::pairedPeersKey));
    if (!data)
        return {};
    auto peers = decodePeers(*data);
    if (!peers) {
        qCWarning(lcPairing, "the stored peer list is unreadable: %s", qUtf8Printable(peers.error().message));
        return {};
    }
    return std::move(*peers);
}

QString PairingStore::keepUnreadableAside()
{
    const QString key(Pairing::pairedPeersKey);
    const auto data = m_settings.data(key);
    if (!data || decodePeers(*data))
        return {};
    // Whatever it holds may be the only record of a pairing: never lose it to a write.
    for (int n = 1;; ++n) {
        const QString aside = key + QStringLiteral(".unreadable") + (n > 1 ? u'-' + QString::number(n) : QString());
        const auto stored = m_settings.data(aside);
        if (stored && *stored != *data)
            continue;
        m_settings.setData(aside, *data);
        qCWarning(lcPairing, "the unreadable peer list was kept as %s", qUtf8Printable(aside));
        return aside;
    }
}

void PairingStore::save(const QList<PairedPeer> &peers)
{
    keepUnreadableAside();
    if (auto encoded = encodePeers(peers)) {
        m_settings.setData(QString(Pairing::pairedPeersKey), *encoded);
        // Losing a completed pairing to a crash would make the user pair again.
        m_settings.sync();
    } else {
        qCWarning(lcPairing, "the peer list was not saved: %s", qUtf8Printable(encoded.error().message));
    }
    Q_EMIT changed();
}

void PairingStore::add(const PairedPeer &peer)
{
    QList<PairedPeer> list = peers();
    list.removeIf([&](const PairedPeer &stored) {
        return stored.id == peer.id || stored.pubKeyAgreement == peer.pubKeyAgreement;
    });
    list.append(peer);
    // Set before saving, so observers of changed() already see it.
    m_settings.setBoolean(QString(Pairing::hasEverPairedKey), true);
    save(list);
}

void PairingStore::remove(const QString &id)
{
    QList<PairedPeer> list = peers();
    const bool legacy = std::any_of(list.cbegin(), list.cend(),
                                    [&](const PairedPeer &stored) { return stored.id == id && stored.legacy; });
    list.removeIf([&](const PairedPeer &stored) { return stored.id == id; });
    // The legacy record names the device just revoked: left behind, it would come back the day
    // the list goes missing (a damaged settings file), and older readers would still trust it.
    if (legacy)
        m_settings.remove(QString(Pairing::pairedDeviceKey));
    save(list);
}

void PairingStore::clear()
{
    keepUnreadableAside();
    m_settings.remove(QString(Pairing::pairedPeersKey));
    m_settings.remove(QString(Pairing::pairedDeviceKey));
    m_settings.sync();
    Q_EMIT changed();
}

std::optional<PairedPeer> PairingStore::primaryPeer()
{
    const QList<PairedPeer> list = peers();
    const auto phone = std::find_if(list.cbegin(), list.cend(),
                                    [](const PairedPeer &peer) { return peer.role == DeviceRole::phone; });
    if (phone != list.cend())
        return *phone;
    if (list.isEmpty())
        return std::nullopt;
    return list.first();
}

std::optional<PairedDevice> PairingStore::pairedDevice()
{
    const auto peer = primaryPeer();
    if (!peer)
        return std::nullopt;
    return PairedDevice{peer->name, peer->role, peer->pubKeyAgreement, peer->pairedAt};
}

Result<QByteArray, PairingError> PairingStore::channelKey()
{
    const auto peer = primaryPeer();
    if (!peer)
        return PairingError::notPaired();
    return peer->channelKey(m_identity);
}

bool PairingStore::hasEverPaired() const
{
    return m_settings.boolean(QString(Pairing::hasEverPairedKey)).value_or(false);
}

} // namespace kestrel
