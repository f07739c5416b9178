/*
 * Holds the chosen tab and the opened file, and relays a TurnController's changes to whoever draws
 * them. Each change goes out as changed(), followed by turnEnded() when it took the turn from
 * running to stopped. Plan and approval queries read the controller directly, so it must outlive
 * this model.
 */
#include "desktop/files/inspectormodel.h"

#include "desktop/state/turncontroller.h"

namespace kestrel {

InspectorModel::InspectorModel(TurnController &turn, InspectorTab tab, QObject *parent)
    : QObject(parent), m_turn(turn), m_tab(tab), m_running(turn.running())
{
    connect(&turn, &TurnController::changed, this, [this] {
        const bool ended = m_running && !m_turn.running();
        m_running = m_turn.running();
        Q_EMIT changed();
        if (ended)
            Q_EMIT turnEnded();
    });
}

QList<InspectorTab> InspectorModel::tabs()
{
    return {InspectorTab::changes, InspectorTab::plan, InspectorTab::approvals, InspectorTab::files};
}

QString InspectorModel::label(InspectorTab tab)
{
    switch (tab) {
    case InspectorTab::changes: return QStringLiteral("Changes");
    case InspectorTab::plan: return QStringLiteral("Plan");
    case InspectorTab::approvals: return QStringLiteral("Approvals");
    case InspectorTab::files: return QStringLiteral("Files");
    }
    return {};
}

void InspectorModel::setTab(InspectorTab tab)
{
    if (tab == m_tab)
        return;
    m_tab = tab;
    Q_EMIT tabChanged(tab);
}

bool InspectorModel::hasPlan() const
{
    return !m_turn.todos().isEmpty();
}

bool InspectorModel::showsPermission() const
{
    return m_turn.permission().has_value();
}

bool InspectorModel::showsQuestion() const
{
    return m_turn.question().has_value();
}

void InspectorModel::openFile(FileLinks::Target target)
{
    // Stored and announced before the tab switches. When the Files tab is already chosen, setTab()
    // does nothing and openedFileChanged() is the only signal.
    m_opened = std::move(target);
    Q_EMIT openedFileChanged();
    setTab(InspectorTab::files);
}

} // namespace kestrel
