#pragma once

#include "desktop/state/workspacestate.h"

#include <functional>

namespace kestrel {

// The "Macs" section of the sidebar: this Mac, then every paired Mac, each with a dot that
// tells which one the workspace works on and whether its last request failed (red) or, for
// this Mac, something else on it is wrong (orange). Read afresh at every drawing, so pairing
// or revoking shows at the next one.
class MacPickerModel {
public:
    enum class Dot { green, orange, red, gray };

    struct Row {
        QString title;
        std::optional<PairedPeer> peer; // none for this Mac
        bool active = false;
        Dot dot = Dot::gray;
        bool legacy = false;            // shows "update"
        QString accessibleText;

        bool operator==(const Row &) const = default;
    };

    static inline const QString legacyTip =
        QStringLiteral("This Mac runs a pre-1.2 companion — update it for the best connection.");

    // localProblem: whether something on this Mac is wrong though its server answers.
    explicit MacPickerModel(WorkspaceState &state, std::function<bool()> localProblem = {})
        : m_state(state), m_localProblem(std::move(localProblem))
    {
    }

    QList<Row> rows() const;
    // Clicking a row: the workspace works on that Mac (the active row does nothing), once the
    // person has settled the edits the switch would drop.
    void choose(const Row &row) { m_state.chooseMac(row.peer); }

private:
    WorkspaceState &m_state;
    std::function<bool()> m_localProblem;
};

} // namespace kestrel
