#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <optional>

namespace kestrel {

class PairingStore;

// The channel keys of the paired devices, in store order, as every login tries them. Reading
// the store and agreeing a key with each device costs more than the rest of a login, so the
// keys are kept until the store says it changed. Main thread only, like the store.
class PeerKeys {
public:
    explicit PeerKeys(PairingStore *store);
    ~PeerKeys();
    PeerKeys(const PeerKeys &) = delete;
    PeerKeys &operator=(const PeerKeys &) = delete;

    // A device whose key cannot be agreed is left out, so that it keeps no other device out.
    const QList<QByteArray> &keys();
    // Whether any device is stored, usable or not.
    bool anyPaired();

private:
    void load();

    PairingStore *m_store;
    QMetaObject::Connection m_changed;
    std::optional<QList<QByteArray>> m_keys;
    bool m_anyPaired = false;
};

} // namespace kestrel
