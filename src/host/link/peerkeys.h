#pragma once

#include "kit/wire/serverhandshake.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <optional>

namespace kestrel {

class PairingStore;

// The channel keys of the paired devices, in store order, as every login tries them. Reading
// the store and agreeing a key with each device costs more than the rest of a login, so the
// keys are kept until the store says it changed. Main thread only, like the store.
class PeerKeys : public QObject {
    Q_OBJECT
public:
    explicit PeerKeys(PairingStore *store);

    // A device whose key cannot be agreed is left out, so that it keeps no other device out.
    const QList<Wire::TrustedKey> &keys();
    // Whether any device is stored, usable or not.
    bool anyPaired();

Q_SIGNALS:
    // The store changed and the kept keys are gone: a link whose key keys() no longer holds
    // was authenticated by a device that is no longer paired.
    void changed();

private:
    void load();

    PairingStore *m_store;
    std::optional<QList<Wire::TrustedKey>> m_keys;
    bool m_anyPaired = false;
};

} // namespace kestrel
