#include "desktop/workspace/macpickermodel.h"

namespace kestrel {

QList<MacPickerModel::Row> MacPickerModel::rows() const
{
    const std::optional<PairedPeer> &activePeer = m_state.activePeer();
    const bool failing = m_state.error().has_value();
    const auto row = [&](QString title, std::optional<PairedPeer> peer) {
        Row r;
        r.title = std::move(title);
        r.active = peer.has_value() == activePeer.has_value() && (!peer || peer->id == activePeer->id);
        r.dot = !r.active ? Dot::gray : failing ? Dot::red : Dot::green;
        r.legacy = peer && peer->legacy;
        r.accessibleText = r.title;
        if (r.active)
            r.accessibleText += failing ? QStringLiteral(", active, unreachable") : QStringLiteral(", active");
        r.peer = std::move(peer);
        return r;
    };
    QList<Row> rows{row(QStringLiteral("This Mac"), std::nullopt)};
    for (const PairedPeer &peer : m_state.pairedMacs())
        rows.append(row(peer.name, peer));
    return rows;
}

} // namespace kestrel
