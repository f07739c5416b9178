/*
 * Builds the list anew from the workspace state at each call: the active peer, the error and the
 * local check are read once, then one helper fills every row from them.
 */
#include "desktop/workspace/macpickermodel.h"

#include "desktop/text/peernames.h"

namespace kestrel {

QList<MacPickerModel::Row> MacPickerModel::rows() const
{
    const std::optional<PairedPeer> &activePeer = m_state.activePeer();
    const bool failing = m_state.error().has_value();
    const bool troubled = m_localProblem && m_localProblem();
    const auto row = [&](QString title, std::optional<PairedPeer> peer) {
        Row r;
        r.title = std::move(title);
        // With no active peer, the row without a peer is the active one; otherwise the ids decide.
        r.active = peer.has_value() == activePeer.has_value() && (!peer || peer->id == activePeer->id);
        const bool local = !peer && troubled;
        // The order of the tests matters: when a request failed and this Mac has a problem too,
        // its active row is red, not orange.
        r.dot = !r.active ? Dot::gray : failing ? Dot::red : local ? Dot::orange : Dot::green;
        r.legacy = peer && peer->legacy;
        r.accessibleText = r.title;
        if (r.active)
            r.accessibleText += failing ? QStringLiteral(", active, unreachable")
                                : local ? QStringLiteral(", active, needs attention")
                                        : QStringLiteral(", active");
        r.peer = std::move(peer);
        return r;
    };
    QList<Row> rows{row(QStringLiteral("This Mac"), std::nullopt)};
    const QList<PairedPeer> macs = m_state.pairedMacs();
    const QList<QString> names = distinctPeerNames(macs);
    for (qsizetype i = 0; i < macs.size(); ++i)
        rows.append(row(names[i], macs[i]));
    return rows;
}

} // namespace kestrel
