#pragma once

#include "kit/link/link.h"
#include "kit/model/filediff.h"

#include <QObject>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

// The inspector's Changes tab: what changed in the conversation's project, in the working tree
// or against the branch, one file's diff at a time. It asks the Mac with one "changes" request
// per load and never reads the project itself. Lives while the tab is shown; main thread only.
class ChangesModel : public QObject {
    Q_OBJECT
public:
    static inline const QString gitMode = QStringLiteral("git");
    static inline const QString branchMode = QStringLiteral("branch");
    static inline const QString workingTreeLabel = QStringLiteral("Working tree");
    static inline const QString branchLabel = QStringLiteral("vs. branch");
    static inline const QString readingText = QStringLiteral("Reading the working tree\u2026");
    static inline const QString cleanText = QStringLiteral("The working tree is clean.");
    static inline const QString refreshLabel = QStringLiteral("Refresh changes");
    static inline const QString openFileText = QStringLiteral("Open File");
    static inline const QString showUnifiedText = QStringLiteral("Show Unified");
    static inline const QString showSideBySideText = QStringLiteral("Show Side by Side");

    ChangesModel(QString project, MakeLink makeLink, QObject *parent = nullptr);
    ~ChangesModel() override;

    const QString &project() const { return m_project; }
    const std::optional<WorkingChanges> &changes() const { return m_changes; }
    const QString &mode() const { return m_mode; }
    // Another comparison; a change loads it.
    void setMode(const QString &mode);
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }

    const std::optional<QString> &selectedFile() const { return m_selected; }
    void select(std::optional<QString> path);
    bool isUnified(const QString &path) const { return m_unified.contains(path); }
    // The row menu's layout entry: forces one file's diff to the unified layout, or back.
    void toggleUnified(const QString &path);
    QString layoutMenuText(const QString &path) const;

    // The file whose diff shows: the selected one, else the first; none without files.
    std::optional<FileDiff> shownDiff() const;
    bool forceUnified() const;

    enum class Body { files, reading, empty };
    Body body() const;
    // The empty body's line: the error when there is one, else that nothing changed.
    QString emptyText() const;
    // "3  +12 −4" once an answer came.
    std::optional<QString> totalsText() const;

    enum class Status { added, deleted, modified };
    static Status status(const FileDiff &diff);
    // A deleted file has nothing left to open.
    static bool canOpen(const FileDiff &diff) { return status(diff) != Status::deleted; }

    // One load; loads may overlap, each applies its own answer.
    QCoro::Task<> load();
    // The row menu's "Open File": the inspector shows the file in its Files tab.
    void openFile(const QString &path);

Q_SIGNALS:
    void changed();
    void openFileRequested(const QString &path);

private:
    QString m_project;
    MakeLink m_makeLink;
    std::optional<WorkingChanges> m_changes;
    QString m_mode = gitMode;
    bool m_loading = true;
    std::optional<QString> m_error;
    std::optional<QString> m_selected;
    QSet<QString> m_unified;
};

} // namespace kestrel
