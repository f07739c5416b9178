#include "desktop/text/peernames.h"

#include <QHash>

namespace kestrel {

QString shortDeviceID(const QString &id)
{
    QString out;
    for (const QChar c : id) {
        if (out.size() == 6)
            break;
        if (c.isLetterOrNumber())
            out.append(c);
    }
    return out;
}

QList<QString> distinctPeerNames(const QList<PairedPeer> &peers)
{
    // Names compared as a reader sees them: "studio" and "Studio " look the same in a list.
    const auto seen = [](const QString &name) { return name.trimmed().toCaseFolded(); };
    QHash<QString, int> uses;
    for (const PairedPeer &peer : peers)
        ++uses[seen(peer.name)];
    QList<QString> names;
    names.reserve(peers.size());
    for (const PairedPeer &peer : peers) {
        if (uses.value(seen(peer.name)) > 1)
            names.append(peer.name + QStringLiteral(" \u00B7 ") + shortDeviceID(peer.id));
        else
            names.append(peer.name);
    }
    return names;
}

} // namespace kestrel
