#include "desktop/workspace/macpickermodel.h"

namespace kestrel {

QList<MacPickerModel::Row> MacPickerModel::rows() const
{
    const std::optional<PairedPeer> &activePeer = m_state.activePeer();
    const bool failing = m_state.error().has_value();
    const bool troubled = m_localProblem && m_localProblem();
    const auto row = [&](QString title, std::optional<PairedPeer> peer) {
        Row r;
        r.title = std::move(title);
        r.active = peer.has_value() == activePeer.has_value() && (!peer || peer->id == activePeer->id);
        const bool local = !peer && troubled;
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
    for (const PairedPeer &peer : m_state.pairedMacs())
        rows.append(row(peer.name, peer));
    return rows;
}

} // namespace kestrel
