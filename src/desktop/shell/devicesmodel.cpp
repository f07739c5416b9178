#include "desktop/shell/devicesmodel.h"

#include "desktop/text/clocktext.h"
#include "desktop/text/peernames.h"
#include "kit/pairing/pairingstore.h"

namespace kestrel {

DevicesModel::DevicesModel(PairingStore &store, LocalServices &services, PairingSession &session, QObject *parent)
    : QObject(parent), m_store(store), m_services(&services), m_session(&session), m_peers(store.peers())
{
    connect(&store, &PairingStore::changed, this, &DevicesModel::reload);
    connect(&services, &LocalServices::changed, this, &DevicesModel::changed);
    // The session stores the new peer before it says it is paired, so the store's change alone
    // comes too early to leave the pairing page: the paired phase does it as well.
    connect(&session, &PairingSession::phaseChanged, this, [this] {
        if (m_session && m_session->phaseKind() == PairingSession::PhaseKind::paired)
            reload();
        else
            Q_EMIT changed();
    });
}

DevicesModel::Page DevicesModel::page() const
{
    return listReachable() && !m_addingDevice ? Page::list : Page::pairing;
}

QString DevicesModel::pairButtonTitle() const
{
    return m_peers.isEmpty() ? QStringLiteral("Pair a Device…") : QStringLiteral("Pair Another Device…");
}

QString DevicesModel::pairedWhen(const PairedPeer &peer) const
{
    // An abbreviated date and a short time: "Dec 16, 2026, 2:47 PM".
    const QDateTime when = peer.pairedAt.toDateTime().toTimeZone(m_zone);
    return m_locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           shortTimeText(when.time(), m_locale);
}

QList<DevicesModel::Row> DevicesModel::rows() const
{
    QList<Row> rows;
    const QList<QString> names = distinctPeerNames(m_peers);
    for (qsizetype i = 0; i < m_peers.size(); ++i) {
        const PairedPeer &peer = m_peers[i];
        Row row;
        row.id = peer.id;
        row.name = names[i];
        row.symbol = peer.role == DeviceRole::phone ? QStringLiteral("iphone.gen3") : QStringLiteral("macbook");
        // This machine's own workspace is never taken for a paired device.
        row.connectedNow = m_services && m_services->remoteClientNamed(peer.name);
        row.detail = row.connectedNow ? QStringLiteral("Connected now") : QStringLiteral("Paired ") + pairedWhen(peer);
        rows.append(row);
    }
    return rows;
}

void DevicesModel::pairAnother()
{
    m_addingDevice = true;
    Q_EMIT changed();
    if (m_session)
        m_session->start();
}

void DevicesModel::backToDevices()
{
    m_addingDevice = false;
    Q_EMIT changed();
    if (m_session)
        m_session->cancel();
}

void DevicesModel::askToRevoke(const QString &peerId)
{
    for (const PairedPeer &peer : m_peers) {
        if (peer.id == peerId) {
            m_revoking = peer;
            Q_EMIT changed();
            return;
        }
    }
}

QString DevicesModel::revokeTitle() const
{
    // Named as its row is, so that of two devices of one name the one asked about is plain.
    QString name = m_revoking ? m_revoking->name : QString();
    if (m_revoking) {
        for (const Row &row : rows()) {
            if (row.id == m_revoking->id)
                name = row.name;
        }
    }
    return QStringLiteral("Revoke ") + name + u'?';
}

void DevicesModel::confirmRevoke()
{
    const std::optional<PairedPeer> peer = std::exchange(m_revoking, std::nullopt);
    if (peer)
        m_keepList = true;
    if (peer && m_session)
        m_session->revoke(*peer);
    Q_EMIT changed();
}

void DevicesModel::dismissRevoke()
{
    if (!m_revoking)
        return;
    m_revoking.reset();
    Q_EMIT changed();
}

void DevicesModel::reload()
{
    m_peers = m_store.peers();
    // A finished pairing shows the list, where the new device now stands.
    if (m_session && m_session->phaseKind() == PairingSession::PhaseKind::paired)
        m_addingDevice = false;
    Q_EMIT changed();
}

} // namespace kestrel
