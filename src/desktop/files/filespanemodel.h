#pragma once

#include "desktop/state/filebrowser.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

class QUrl;

namespace kestrel {

class Timers;
class TurnController;
class WorkspaceState;

// The inspector's Files tab apart from its widgets: the tree or the open file, the quick-open
// search and its keys, the path header, and the prompts about edits. The data and every request
// are the project's FileBrowser's; this keeps only what the tab's view keeps (the highlighted
// search result, preview or source) and reacts to the workspace and the conversation. It lives
// as long as the tab's view. Main thread only.
class FilesPaneModel : public QObject {
    Q_OBJECT
public:
    static inline const QString searchPlaceholder = QStringLiteral("Go to file");
    static inline const QString refreshText = QStringLiteral("Refresh files");
    static inline const QString emptyFolderText = QStringLiteral("This folder is empty.");
    static inline const QString indexingText = QStringLiteral("Indexing files\u2026");
    // A search that shows a failed index asks for it again after this, doubling up to the longest
    // wait, while it stays on screen; typing or focusing the field asks at once.
    static constexpr std::chrono::milliseconds firstIndexRetry{2000};
    static constexpr std::chrono::milliseconds longestIndexRetry{30000};
    // The shortcuts are Ctrl here, and the tips say so.
    static inline const QString backTip = QStringLiteral("Back to files (Ctrl+[)");
    static inline const QString editTip = QStringLiteral("Edit this file");
    static inline const QString editName = QStringLiteral("Edit file");
    static inline const QString saveTip = QStringLiteral("Save to the Mac (Ctrl+S)");
    static inline const QString conflictMessage = QStringLiteral(
        "Something else, probably the agent, wrote this file after you started editing. Saving now replaces what's there.");
    static inline const QString saveFailedTitle = QStringLiteral("Couldn't save");
    static inline const QString missingMessage = QStringLiteral(
        "Something else removed this file while it was open. Save it anew to put it back as you see it, or discard "
        "your changes.");
    static inline const QString saveAnewText = QStringLiteral("Save Anew");
    static inline const QString unsavedMessage = QStringLiteral("Your edits haven't been saved to the Mac.");
    static inline const QString openFailedMessage = QStringLiteral(
        "This computer has no program set up to open it: no launcher such as xdg-open was found, or none took the file.");
    static inline const QString revealFailedMessage = QStringLiteral(
        "This computer has no file manager set up to show it: no launcher such as xdg-open was found, or none took the folder.");
    static QString unsavedTitle(const QString &fileName)
    {
        return QStringLiteral("Save changes to ") + (fileName.isEmpty() ? QStringLiteral("This file") : fileName) + u'?';
    }

    // One piece of the open file's path in the header: a folder to go back to, or the file.
    struct Segment {
        QString text;
        QString folder; // the folder's project-relative path; empty for the file itself
        bool isFile = false;
        bool operator==(const Segment &) const = default;
    };

    // What the area under the tree's top bar shows.
    enum class TreeShows { error, loading, empty, rows };
    enum class SearchShows { indexing, failed, noMatch, results };
    enum class FileShows { viewer, error, loading };
    // The question on screen about the edits, if any; one at a time, the most urgent first.
    enum class Prompt { none, conflict, missing, saveFailed, unsaved, launchFailed };
    // Hands a file or folder to the system's launcher; false when nothing took it.
    using Opener = std::function<bool(const QUrl &)>;

    FilesPaneModel(FileBrowser &browser, TurnController *turn, WorkspaceState *state, QObject *parent = nullptr);

    FileBrowser &browser() const { return m_browser; }
    // A file is open: the tab shows it instead of the tree.
    bool fileMode() const { return m_browser.openPath().has_value(); }

    TreeShows treeShows() const;
    // The text of the tree's notice (an error, or the empty folder).
    QString treeNotice() const;
    SearchShows searchShows() const;
    // The search's notice: why the index failed, or that nothing matches.
    QString searchNotice() const;
    QString noMatchText() const;
    QStringList results() const { return m_browser.searchResults(); }
    int highlighted() const { return m_highlighted; }
    // The tooltip of a tree row: its path, and its size when known.
    static QString rowTip(const FileEntry &entry);
    // A row's repository state as its one-letter badge (its colour: StatusColors::ofEntry);
    // words are taken exactly.
    static std::optional<QChar> badge(const std::optional<QString> &status);

    // The search field's keys; true when the key was used.
    bool moveHighlight(int step);
    // Return: opens the highlighted result.
    bool submit();
    // Escape: the search is cleared and the field let go.
    void escape();
    void setQuery(const QString &query);
    void searchFocused();
    void clickRow(const FileBrowser::Row &row);
    void clickResult(int index);

    // The header of the open file.
    QList<Segment> segments() const;
    void clickSegment(const Segment &segment);
    QString fileName() const;
    FileShows fileShows() const;
    bool showsPreviewSwitch() const;
    bool showSource() const { return m_showSource; }
    void setShowSource(bool source);
    bool canStartEditing() const { return !m_browser.editing() && m_browser.canEdit(); }
    bool canSave() const { return m_browser.hasUnsavedChanges() && !m_browser.saving(); }
    void back() { m_browser.close(); }
    void reload();
    void save();

    Prompt prompt() const;
    QString promptTitle() const;
    QString promptMessage() const;
    // The answers, by the prompt's buttons.
    void overwrite();
    void discardMyChanges();
    void keepEditing()
    {
        m_browser.clearConflict();
        m_browser.clearMissingOnSave();
    }
    void saveAnew();
    // The note over a file gone from the Mac; empty while it is there.
    QString goneNotice() const;
    // Why a file shown as text has no Edit: it is not UTF-8. Empty for every other file.
    QString readOnlyNotice() const;
    static constexpr QStringView latin1Notice =
        u"Read-only: this file isn't UTF-8, so it's shown as Latin-1, and saving it here would change its bytes.";
    void dismissSaveFailure() { m_browser.clearSaveError(); }
    void saveThenGo();
    void dontSave();
    void cancelNavigation() { m_browser.cancelPending(); }

    // The workspace targets this computer, whose file manager and programs can show the files.
    bool filesAreLocal() const;
    // The file menu's "Open with Default App" and "Reveal in File Manager" for a project-relative
    // path: a launcher that takes nothing is told in the window, not only in the log.
    void openWithDefaultApp(const QString &path);
    void revealInFileManager(const QString &path);
    void dismissLaunchFailure();
    void setOpener(Opener opener) { m_opener = std::move(opener); }

    // The tab came on screen: the root is listed, a search shown without its index asks for it,
    // and a pending Open Quickly is taken.
    void shown();

Q_SIGNALS:
    void changed();
    // The search field should take the keyboard (Open Quickly), or let it go.
    void focusSearch();
    void releaseSearch();

private:
    void browserChanged();
    void takeQuickOpen();
    void retryIndexLater();
    static QCoro::Task<> askIndexAfter(QPointer<FilesPaneModel> self, std::chrono::milliseconds wait);

    FileBrowser &m_browser;
    QPointer<TurnController> m_turn;
    QPointer<WorkspaceState> m_state;
    Timers &m_timers;
    int m_highlighted = 0;
    bool m_showSource = false;
    int m_seenOpenCount = 0;
    bool m_wasRunning = false;
    bool m_indexRetryWaits = false;
    std::chrono::milliseconds m_indexRetryWait = firstIndexRetry;
    Opener m_opener;
    struct LaunchFailure {
        QString title;
        QString message;
    };
    std::optional<LaunchFailure> m_launchFailure;
};

} // namespace kestrel
