#pragma once

#include "desktop/state/inspectortab.h"
#include "desktop/text/filelinks.h"

#include <QList>
#include <QObject>

#include <optional>

namespace kestrel {

class TurnController;

// The inspector column beside a conversation: a tab bar over the conversation's changes, its
// plan, what waits for an answer, and its project's files. The tab is the workspace's; this
// model follows it and writes it back. Main thread only.
class InspectorModel : public QObject {
    Q_OBJECT
public:
    static inline const QString noPlanTitle = QStringLiteral("No plan yet");
    static inline const QString noPlanMessage = QStringLiteral("The agent's todo list appears here while it works.");
    static inline const QString nothingWaitingTitle = QStringLiteral("Nothing waiting");
    static inline const QString nothingWaitingMessage =
        QStringLiteral("Approvals and questions land here when the agent blocks.");

    InspectorModel(TurnController &turn, InspectorTab tab, QObject *parent = nullptr);

    // The tabs in bar order, and their labels.
    static QList<InspectorTab> tabs();
    static QString label(InspectorTab tab);

    TurnController &turn() const { return m_turn; }
    InspectorTab tab() const { return m_tab; }
    void setTab(InspectorTab tab);

    // The plan tab lists the controller's todos, or says there is no plan yet.
    bool hasPlan() const;
    // The approvals tab shows the permission card first, then the question card.
    bool showsPermission() const;
    bool showsQuestion() const;
    bool hasApprovals() const { return showsPermission() || showsQuestion(); }

    // The file the Files tab shows; opening one switches to that tab.
    const std::optional<FileLinks::Target> &openedFile() const { return m_opened; }
    void openFile(FileLinks::Target target);

Q_SIGNALS:
    void tabChanged(InspectorTab tab);
    // The controller published something the tabs show.
    void changed();
    void openedFileChanged();
    // A turn of the conversation ended: what it changed is worth reading again.
    void turnEnded();

private:
    TurnController &m_turn;
    InspectorTab m_tab;
    bool m_running;
    std::optional<FileLinks::Target> m_opened;
};

} // namespace kestrel
