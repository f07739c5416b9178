/*
 * Reads the store lazily, at the first question after a change, and answers both questions from
 * that one reading.
 */
#include "host/link/peerkeys.h"

#include "kit/pairing/pairingstore.h"

namespace kestrel {

PeerKeys::PeerKeys(PairingStore *store) : m_store(store)
{
    if (m_store)
        connect(m_store, &PairingStore::changed, this, [this] {
            // Dropped before the signal, so a slot that calls keys() gets a fresh list.
            m_keys.reset();
            Q_EMIT changed();
        });
}

void PeerKeys::load()
{
    if (m_keys)
        return;
    // Without a store the empty list still counts as loaded.
    m_keys.emplace();
    if (!m_store) {
        m_anyPaired = false;
        return;
    }
    const QList<PairedPeer> peers = m_store->peers();
    m_anyPaired = !peers.isEmpty();
    for (const PairedPeer &peer : peers) {
        if (auto key = peer.channelKey(m_store->identity()))
            m_keys->append({std::move(*key), false, peer.name});
    }
}

const QList<Wire::TrustedKey> &PeerKeys::keys()
{
    load();
    // The reference holds only until the store's next change, which destroys the list.
    return *m_keys;
}

bool PeerKeys::anyPaired()
{
    load();
    return m_anyPaired;
}

} // namespace kestrel
