#pragma once

#include "kit/core/result.h"
#include "kit/pairing/pairedpeer.h"

#include <QList>
#include <QObject>

#include <optional>

namespace kestrel {

class DeviceIdentity;
class Settings;

// The devices this one is paired with: the one list that decides who may connect.
// It keeps nothing in memory; every read decodes the settings again and every change
// writes the whole list back, then emits changed(), as does an edit of the list in the
// settings file by another program. Bound to the main thread: its
// changes are read-modify-write sequences and must not interleave.
class PairingStore : public QObject {
    Q_OBJECT
public:
    PairingStore(Settings &settings, const DeviceIdentity &identity, QObject *parent = nullptr);

    // The store over Settings::shared() and DeviceIdentity::shared().
    static PairingStore &shared();

    // In stored order, oldest first; empty when nothing is stored or the list is unreadable.
    // The first read turns a stored legacy device into a one-element list.
    QList<PairedPeer> peers();

    // Stores the peer at the end, dropping any stored peer with its id or its key.
    void add(const PairedPeer &peer);
    // Drops every stored peer with this id.
    void remove(const QString &id);
    // An unreadable stored list is first kept aside under "kestrelapp.pairedPeers.unreadable"
    // (a numbered key when that one holds another value), for the user or a later version.
    void save(const QList<PairedPeer> &peers);
    // Forgets every peer, the legacy record too; keeps hasEverPaired and the keys.
    void clear();

    // The first phone, else the first peer.
    std::optional<PairedPeer> primaryPeer();
    std::optional<PairedDevice> pairedDevice();
    // The channel key of the primary peer; notPaired when there is none.
    Result<QByteArray, PairingError> channelKey();

    bool hasEverPaired() const;

    const DeviceIdentity &identity() const { return m_identity; }

Q_SIGNALS:
    // After every change, with the new list already stored.
    void changed();

private:
    void migrateLegacy();
    // The key the unreadable list went to; empty when the list is readable or absent.
    QString keepUnreadableAside();

    Settings &m_settings;
    const DeviceIdentity &m_identity;
};

} // namespace kestrel
