#pragma once

#include "kit/pairing/pairedpeer.h"

#include <QByteArray>

#include <optional>

namespace kestrel {

// The server a link talks to: this machine's own over loopback with the key it carries
// (the per-launch loopback key), a given paired Mac, or whichever peer the paired-peer
// store names primary when the stream starts.
class LinkTarget {
public:
    enum class Kind { local, peer, paired };

    static LinkTarget local(QByteArray key) { return LinkTarget(Kind::local, std::move(key), std::nullopt); }
    static LinkTarget peer(PairedPeer peer) { return LinkTarget(Kind::peer, {}, std::move(peer)); }
    static LinkTarget paired() { return LinkTarget(Kind::paired, {}, std::nullopt); }

    Kind kind() const { return m_kind; }
    // The loopback key of a local target; empty otherwise.
    const QByteArray &key() const { return m_key; }
    // The Mac of a peer target.
    const std::optional<PairedPeer> &pairedPeer() const { return m_peer; }

    // Two local targets are the same with the same key; two peer targets with the same peer id.
    bool operator==(const LinkTarget &other) const
    {
        if (m_kind != other.m_kind)
            return false;
        switch (m_kind) {
        case Kind::local: return m_key == other.m_key;
        case Kind::peer: return m_peer->id == other.m_peer->id;
        case Kind::paired: return true;
        }
        return false;
    }

private:
    LinkTarget(Kind kind, QByteArray key, std::optional<PairedPeer> peer)
        : m_kind(kind), m_key(std::move(key)), m_peer(std::move(peer))
    {
    }

    Kind m_kind;
    QByteArray m_key;
    std::optional<PairedPeer> m_peer;
};

} // namespace kestrel
