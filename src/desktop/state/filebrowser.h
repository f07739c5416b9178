#pragma once

#include "desktop/text/filelinks.h"
#include "kit/core/timers.h"
#include "kit/link/link.h"
#include "kit/model/filecontent.h"
#include "kit/model/fileentry.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QTextDocument;

namespace kestrel {

// One project's files on the targeted Mac, as the inspector's Files tab shows them: folder
// listings asked for on demand, one open file with its draft while it is edited, saves that
// carry the version the edit started from, navigation held back while edits are unsaved, and
// the project's file index for quick open and for the links in agent text. Every request goes
// over a new link; nothing here reads the disk. Main thread only.
class FileBrowser : public QObject {
    Q_OBJECT
public:
    static inline const QString listingFailedText = QStringLiteral("Couldn't list this folder.");
    static inline const QString outsideSuffix = QStringLiteral(" is outside this project.");
    static inline const QString readFailedText = QStringLiteral("Couldn't read this file.");
    static inline const QString indexFailedText = QStringLiteral("Couldn't index this project's files.");
    static constexpr qsizetype searchLimit = 60;
    // A watch of the open file that the link lost is asked for again after this, doubling up to
    // the longest wait, while the file stays open; a Mac that refuses it is not asked again.
    static constexpr std::chrono::milliseconds firstFollowRetry{2000};
    static constexpr std::chrono::milliseconds longestFollowRetry{30000};

    // A navigation that unsaved edits held back: open a path (at a line), or close the file.
    struct PendingAction {
        enum class Kind { open, close };
        Kind kind = Kind::close;
        QString path;
        std::optional<int> line;
        bool operator==(const PendingAction &) const = default;
    };

    // One visible row of the tree; the entries of the root are at depth 0.
    struct Row {
        FileEntry entry;
        int depth = 0;
        bool operator==(const Row &) const = default;
    };

    // The symbol a file row shows for a file of this path or name, by its extension.
    static QString symbol(const QString &path);

    FileBrowser(QString project, MakeLink makeLink, QObject *parent = nullptr);
    ~FileBrowser() override;
    // The clock of the waits between watches of the open file (the system's unless set).
    void setTimers(Timers &timers) { m_timers = &timers; }

    const QString &project() const { return m_project; }
    // The listings received; "" is the project root.
    const QHash<QString, QList<FileEntry>> &children() const { return m_children; }
    const QSet<QString> &expanded() const { return m_expanded; }
    const QSet<QString> &loadingFolders() const { return m_loadingFolders; }
    const QHash<QString, QString> &folderErrors() const { return m_folderErrors; }
    const std::optional<QString> &openPath() const { return m_openPath; }
    const std::optional<FileContent> &content() const { return m_content; }
    const std::optional<QString> &contentError() const { return m_contentError; }
    bool loadingContent() const { return m_loadingContent; }
    const std::optional<QString> &selection() const { return m_selection; }
    const std::optional<int> &line() const { return m_line; }
    int openCount() const { return m_openCount; }
    bool editing() const { return m_editing; }
    // The edited text as it would be saved, copied out whole: for a save and for tests, never
    // per keystroke. The editor knows only line feeds; this puts back the file's own line ends.
    QString draft() const;
    // The draft itself while editing (else none): the code view edits this document in place,
    // so a draft outlives the views that show it and typing copies nothing. Shared, so that a
    // view still showing it when editing ends lets it go on its own time.
    const std::shared_ptr<QTextDocument> &draftDocument() const { return m_draft; }
    bool saving() const { return m_saving; }
    const std::optional<QString> &saveError() const { return m_saveError; }
    bool conflict() const { return m_conflict; }
    // The open file is no longer on the Mac (deleted or moved away while it was shown).
    bool goneFromDisk() const { return m_gone; }
    // The last save found the file gone: the user may save it anew.
    bool missingOnSave() const { return m_missingOnSave; }
    const std::optional<PendingAction> &pendingDiscard() const { return m_pendingDiscard; }
    const std::optional<QStringList> &index() const { return m_index; }
    bool indexTruncated() const { return m_indexTruncated; }
    bool indexing() const { return m_indexing; }
    // Why the last index request brought no index; none once one arrives.
    const std::optional<QString> &indexError() const { return m_indexError; }
    const QString &query() const { return m_query; }
    const std::shared_ptr<const FileLinks> &links() const { return m_links; }

    bool hasUnsavedChanges() const;
    bool canEdit() const;
    // The index ranked against the query, best first, at most searchLimit paths.
    QStringList searchResults() const;
    // The tree as shown: each listed entry, and under an expanded folder its own entries.
    QList<Row> rows() const;
    // Changes whenever rows() may give something else; views keep their rows while it holds.
    quint64 treeRevision() const { return m_treeRevision; }
    void appendRows(const QString &folder, int depth, QList<Row> &rows) const;

    void setSelection(std::optional<QString> path);
    void setQuery(QString query);
    // Starts editing the open file's text, when it may be edited.
    void startEditing();
    // Replaces the whole draft, as one edit.
    void setDraft(const QString &draft);
    void clearSaveError();
    void clearConflict();
    void clearMissingOnSave();
    void cancelPending();

    QCoro::Task<> loadRoot();
    QCoro::Task<> loadFolder(QString folder);
    void toggle(const QString &folder);
    void open(const QString &path, std::optional<int> line = std::nullopt);
    void close();
    void discardEdits();
    void loadContent(const QString &path);
    // Reads the open file again (never over a draft), the index when held, and every listing.
    QCoro::Task<> refresh();
    QCoro::Task<> loadIndex();
    // Only when no index is held or on its way: a pane shown again asks nothing.
    QCoro::Task<> loadIndexIfNeeded();
    // Sends the draft; true when the Mac saved it. With `create`, a file gone from the Mac is
    // made again with the draft.
    QCoro::Task<bool> save(bool force, bool create = false);
    // The shown file, gone from the Mac, written there again as it is shown (or as edited).
    QCoro::Task<bool> saveAnew();
    // Saves (or drops) the edits, then carries out the navigation they held back.
    QCoro::Task<> resolvePending(bool save);

Q_SIGNALS:
    // Anything published changed.
    void changed();
    // The index arrived and its links are built.
    void linksChanged();
    // The draft was typed into; of what is published only hasUnsavedChanges can follow.
    void draftEdited();

private:
    QCoro::Task<> readContent(QString path, quint64 generation);
    // Follows the open file on the Mac while it stays open: a change shows at once (or waits
    // for the end of editing), a delete is told.
    void follow(const QString &path);
    void stopFollowing();
    QCoro::Task<> followEvents(std::unique_ptr<EventStream> stream, QString path);
    void changedOnDisk(const QString &path, FileContent file);
    static QCoro::Task<> followAgainAfter(QPointer<FileBrowser> self, QString path, std::chrono::milliseconds wait);
    void carryOut(const PendingAction &action);
    // Lists again the held folders on the way to a file that changed on disk.
    void relistAround(const QString &path);
    void endEditing();
    // Bumped whenever the rows the tree shows may differ: a listing that changed, a folder
    // expanded or collapsed.
    void treeChanged() { ++m_treeRevision; }
    std::unique_ptr<EventStream> request(Wire::Request request);

    QString m_project;
    MakeLink m_makeLink;
    QHash<QString, QList<FileEntry>> m_children;
    QSet<QString> m_expanded;
    QSet<QString> m_loadingFolders;
    QHash<QString, QString> m_folderErrors;
    std::optional<QString> m_openPath;
    std::optional<FileContent> m_content;
    std::optional<QString> m_contentError;
    bool m_loadingContent = false;
    std::optional<QString> m_selection;
    std::optional<int> m_line;
    int m_openCount = 0;
    bool m_editing = false;
    std::shared_ptr<QTextDocument> m_draft;
    // The text as read, with line feeds only, as the draft started; and the line end the file
    // mostly uses, for the lines the edits made.
    QString m_readText;
    QString m_lineEnd;
    // How many characters at the draft's start and at its end are known to match the text as
    // read: only what lies between them is ever compared, so a keystroke costs what it touched.
    qsizetype m_sameHead = 0;
    qsizetype m_sameTail = 0;
    quint64 m_treeRevision = 0;
    bool m_saving = false;
    std::optional<QString> m_saveError;
    bool m_conflict = false;
    bool m_gone = false;
    bool m_missingOnSave = false;
    // What the Mac has now, when it changed while the draft was edited: shown once editing ends.
    std::optional<FileContent> m_onDisk;
    // The stream that follows the open file, and the path it follows.
    QPointer<EventStream> m_follow;
    QString m_followed;
    Timers *m_timers;
    std::chrono::milliseconds m_followRetry = firstFollowRetry;
    bool m_followRetryWaits = false;
    std::optional<PendingAction> m_pendingDiscard;
    std::optional<QStringList> m_index;
    bool m_indexTruncated = false;
    bool m_indexing = false;
    std::optional<QString> m_indexError;
    QString m_query;
    std::shared_ptr<const FileLinks> m_links;
    // The one content load that counts: a newer one, or a close, leaves the older without effect.
    quint64 m_contentGeneration = 0;
};

} // namespace kestrel
