/*
 * Turns the state of the project's FileBrowser into what the Files tab shows, and the user's keys,
 * clicks and answers into requests to that browser. A request usually comes back as the browser's
 * changed signal: browserChanged() then brings the highlight, the preview or source choice and the
 * index retry into line and emits changed, after which a view reads the query methods again. What
 * is shown is worked out from the browser at each call rather than stored. The end of an agent's
 * turn and the workspace's quick-open flag feed into the same path.
 */
#include "desktop/files/filespanemodel.h"

#include "desktop/state/turncontroller.h"
#include "desktop/state/workspacestate.h"
#include "desktop/text/filesize.h"
#include "kit/core/ownedsleep.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace kestrel {

// The open count and the running flag start from their present values, so a file opened earlier
// isn't taken for a new one, and a turn already under way is still noticed when it ends. Both turn
// and state may be null; without a state the system's timers are used.
FilesPaneModel::FilesPaneModel(FileBrowser &browser, TurnController *turn, WorkspaceState *state, QObject *parent)
    : QObject(parent), m_browser(browser), m_turn(turn), m_state(state),
      m_timers(state ? state->timers() : Timers::system()), m_seenOpenCount(browser.openCount()),
      m_wasRunning(turn && turn->running()), m_opener([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    connect(&m_browser, &FileBrowser::changed, this, &FilesPaneModel::browserChanged);
    if (m_turn) {
        // The agent's turn may have written files: once it ends, the tree is read again.
        connect(m_turn, &TurnController::changed, this, [this] {
            const bool running = m_turn->running();
            if (m_wasRunning && !running)
                m_browser.refresh();
            // Remembered on every signal, so only the step from running to stopped reads the tree
            // again, and later signals of an idle conversation don't.
            m_wasRunning = running;
        });
    }
    if (m_state)
        connect(m_state, &WorkspaceState::flagsChanged, this, &FilesPaneModel::takeQuickOpen);
}

void FilesPaneModel::shown()
{
    m_browser.loadRoot();
    if (!m_browser.query().isEmpty())
        m_browser.loadIndexIfNeeded();
    // The command that opened the tab may have raised the flag before the tab existed.
    takeQuickOpen();
}

bool FilesPaneModel::filesAreLocal() const
{
    // Without a workspace state there is no peer to ask about, and the files count as local.
    return !m_state || !m_state->activePeer();
}

void FilesPaneModel::openWithDefaultApp(const QString &path)
{
    const QString absolute = m_browser.project() + u'/' + path;
    if (m_opener(QUrl::fromLocalFile(absolute)))
        return;
    // A newer failure replaces an older one. prompt() ranks it last, so it waits behind any
    // question about the edits.
    m_launchFailure = LaunchFailure{QStringLiteral("Couldn't open ") + QFileInfo(absolute).fileName(), openFailedMessage};
    Q_EMIT changed();
}

void FilesPaneModel::revealInFileManager(const QString &path)
{
    const QFileInfo file(m_browser.project() + u'/' + path);
    // The containing folder is what gets opened, without selecting the entry: for "src/main.cpp"
    // the launcher is handed the project's "src", and for the folder "src" the project's root.
    if (m_opener(QUrl::fromLocalFile(file.absolutePath())))
        return;
    m_launchFailure = LaunchFailure{QStringLiteral("Couldn't show ") + file.fileName(), revealFailedMessage};
    Q_EMIT changed();
}

void FilesPaneModel::dismissLaunchFailure()
{
    if (!m_launchFailure)
        return;
    m_launchFailure.reset();
    Q_EMIT changed();
}

void FilesPaneModel::takeQuickOpen()
{
    if (!m_state || !m_state->quickOpenRequested())
        return;
    // The flag is lowered before anything else, so one request is taken once, even if flagsChanged
    // calls this method again meanwhile.
    m_state->setQuickOpenRequested(false);
    // The search field sits above the tree, not the open file, so file mode is left before the
    // focus is asked for.
    m_browser.close();
    Q_EMIT focusSearch();
}

void FilesPaneModel::browserChanged()
{
    // A file (re)opened anywhere: at a line it shows its source, which reveals that line.
    if (m_browser.openCount() != m_seenOpenCount) {
        m_seenOpenCount = m_browser.openCount();
        // An opening without a line goes back to the preview, even if the user had switched the
        // last file to its source.
        m_showSource = m_browser.line().has_value();
    }
    // Without a query there is nothing to rank.
    const int results = m_browser.query().isEmpty() ? 0 : int(m_browser.searchResults().size());
    // Results can shrink under the highlight: with 6 highlighted and 3 results left it moves to 2.
    // With none left it rests at 0, which is then no valid index, so users of it check the range.
    if (m_highlighted >= results)
        m_highlighted = std::max(0, results - 1);
    retryIndexLater();
    Q_EMIT changed();
}

void FilesPaneModel::retryIndexLater()
{
    if (m_browser.index()) {
        // An index that arrived ends the run of failures; the next one starts again from the
        // shortest wait.
        m_indexRetryWait = firstIndexRetry;
        return;
    }
    // Only a search on screen asks by itself, one wait at a time.
    if (m_indexRetryWaits || m_browser.indexing() || m_browser.query().isEmpty() || !m_browser.indexError())
        return;
    // Further changed signals can arrive during the wait; this flag keeps them from starting a
    // second one.
    m_indexRetryWaits = true;
    const std::chrono::milliseconds wait = m_indexRetryWait;
    // This round uses the wait copied above, and the next gets the doubled one: 2, 4, 8 and 16
    // seconds, then 30 from there on, since 32 is over the limit.
    m_indexRetryWait = std::min(m_indexRetryWait * 2, longestIndexRetry);
    askIndexAfter(this, wait);
}

// Static, with the model held by a QPointer in the coroutine's own frame, because the tab may be
// destroyed during the sleep. After the co_await nothing of the model may be touched before the
// pointer is tested.
QCoro::Task<> FilesPaneModel::askIndexAfter(QPointer<FilesPaneModel> self, std::chrono::milliseconds wait)
{
    co_await ownedSleep(self->m_timers, self, wait);
    if (!self)
        co_return;
    // Cleared even when the search is gone by now, or no later failure could start a wait. If the
    // request made here fails, browserChanged() schedules the next round.
    self->m_indexRetryWaits = false;
    if (!self->m_browser.query().isEmpty())
        self->m_browser.loadIndexIfNeeded();
}

FilesPaneModel::TreeShows FilesPaneModel::treeShows() const
{
    const auto &children = m_browser.children();
    const auto root = children.constFind(QString());
    // The root's children are stored under the empty path. A missing entry means not listed yet or
    // failed, while an entry without children is an empty folder. Once there is a listing, an
    // error for the root no longer decides what is shown.
    if (root == children.cend())
        return m_browser.folderErrors().contains(QString()) ? TreeShows::error : TreeShows::loading;
    return root->isEmpty() ? TreeShows::empty : TreeShows::rows;
}

QString FilesPaneModel::treeNotice() const
{
    switch (treeShows()) {
    case TreeShows::error: return m_browser.folderErrors().value(QString());
    case TreeShows::empty: return emptyFolderText;
    case TreeShows::loading:
    case TreeShows::rows: break;
    }
    return {};
}

FilesPaneModel::SearchShows FilesPaneModel::searchShows() const
{
    // A failure stays on screen while the index is asked again: no spinner flickers in between.
    if (!m_browser.index())
        return m_browser.indexError() ? SearchShows::failed : SearchShows::indexing;
    return m_browser.searchResults().isEmpty() ? SearchShows::noMatch : SearchShows::results;
}

QString FilesPaneModel::searchNotice() const
{
    switch (searchShows()) {
    case SearchShows::failed: return m_browser.indexError().value_or(QString());
    case SearchShows::noMatch: return noMatchText();
    case SearchShows::indexing:
    case SearchShows::results: break;
    }
    return {};
}

QString FilesPaneModel::noMatchText() const
{
    return QStringLiteral("No files match \u201C") + m_browser.query() + QStringLiteral("\u201D.");
}

QString FilesPaneModel::rowTip(const FileEntry &entry)
{
    if (!entry.size)
        return entry.path;
    return entry.path + QStringLiteral(" \u00B7 ") + fileSizeText(*entry.size);
}

std::optional<QChar> FilesPaneModel::badge(const std::optional<QString> &status)
{
    static const std::pair<QStringView, QChar> badges[] = {
        {u"added", u'A'},   {u"untracked", u'U'}, {u"deleted", u'D'},
        {u"conflicted", u'!'}, {u"renamed", u'R'}, {u"modified", u'M'},
    };
    for (const auto &[word, letter] : badges) {
        // A file without a status equals none of the words and so gets no badge, as does an
        // unknown word.
        if (status == word)
            return letter;
    }
    return std::nullopt;
}


bool FilesPaneModel::moveHighlight(int step)
{
    if (m_browser.query().isEmpty())
        return false;
    // Without a query there is nothing to rank.
    const int results = m_browser.query().isEmpty() ? 0 : int(m_browser.searchResults().size());
    // The key still counts as used while a query finds nothing, so it doesn't go on to the field.
    if (results == 0)
        return true;
    // The highlight stops at both ends instead of wrapping: with 5 results, a step down from 4
    // stays at 4 and signals nothing.
    const int next = std::clamp(m_highlighted + step, 0, results - 1);
    if (next != m_highlighted) {
        m_highlighted = next;
        Q_EMIT changed();
    }
    return true;
}

bool FilesPaneModel::submit()
{
    const QStringList results = m_browser.searchResults();
    // Also covers an empty list, where the resting highlight of 0 is already out of range.
    if (m_highlighted < 0 || m_highlighted >= results.size())
        return false;
    clickResult(m_highlighted);
    return true;
}

void FilesPaneModel::escape()
{
    setQuery(QString());
    Q_EMIT releaseSearch();
}

void FilesPaneModel::setQuery(const QString &query)
{
    // Reset before the browser gets the query, since a changed signal from there would otherwise
    // show the old highlight over the new results.
    m_highlighted = 0;
    m_browser.setQuery(query);
    if (!query.isEmpty())
        m_browser.loadIndexIfNeeded();
    Q_EMIT changed();
}

void FilesPaneModel::searchFocused()
{
    m_browser.loadIndexIfNeeded();
}

void FilesPaneModel::clickRow(const FileBrowser::Row &row)
{
    m_browser.setSelection(row.entry.path);
    if (row.entry.directory)
        m_browser.toggle(row.entry.path);
    else
        m_browser.open(row.entry.path);
}

void FilesPaneModel::clickResult(int index)
{
    const QStringList results = m_browser.searchResults();
    if (index < 0 || index >= results.size())
        return;
    // The path is copied out before the query is cleared, because clearing it changes the results
    // the index refers to.
    const QString path = results[index];
    setQuery(QString());
    Q_EMIT releaseSearch();
    m_browser.open(path);
}

// Splits the open path into its pieces, each folder carrying the path up to itself:
// "src/app/main.cpp" gives "src" with "src", "app" with "src/app", and "main.cpp" as the file with
// no folder. Doubled slashes leave no blank pieces.
QList<FilesPaneModel::Segment> FilesPaneModel::segments() const
{
    QList<Segment> out;
    if (!m_browser.openPath())
        return out;
    const QStringList parts = m_browser.openPath()->split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i + 1 == parts.size())
            out.append(Segment{parts[i], {}, true});
        else
            out.append(Segment{parts[i], parts.mid(0, i + 1).join(u'/'), false});
    }
    return out;
}

void FilesPaneModel::clickSegment(const Segment &segment)
{
    if (segment.isFile)
        return;
    m_browser.close();
    m_browser.setSelection(segment.folder);
}

QString FilesPaneModel::fileName() const
{
    if (!m_browser.openPath())
        return QStringLiteral("This file");
    return m_browser.openPath()->section(u'/', -1, -1, QString::SectionSkipEmpty);
}

FilesPaneModel::FileShows FilesPaneModel::fileShows() const
{
    // Content comes first: while there is some to show, an error doesn't take its place.
    if (m_browser.content())
        return FileShows::viewer;
    return m_browser.contentError() ? FileShows::error : FileShows::loading;
}

bool FilesPaneModel::showsPreviewSwitch() const
{
    return !m_browser.editing() && m_browser.content() && m_browser.content()->kind().isRendered();
}

void FilesPaneModel::setShowSource(bool source)
{
    if (m_showSource == source)
        return;
    m_showSource = source;
    Q_EMIT changed();
}

void FilesPaneModel::reload()
{
    if (m_browser.openPath())
        m_browser.open(*m_browser.openPath());
}

void FilesPaneModel::save()
{
    // Checked here as well as by the button, so a call with nothing changed or a save under way
    // does nothing. The false leaves room for a conflict to be reported; overwrite() passes true
    // after the user's answer.
    if (canSave())
        m_browser.save(false);
}

// Several of these can hold at once, so the order of the tests is the order of urgency. Once an
// answer clears one, the next call gives the one below it. The title and message both go through
// here and so speak of the same question.
FilesPaneModel::Prompt FilesPaneModel::prompt() const
{
    if (m_browser.conflict())
        return Prompt::conflict;
    if (m_browser.missingOnSave())
        return Prompt::missing;
    if (m_browser.saveError())
        return Prompt::saveFailed;
    if (m_browser.pendingDiscard())
        return Prompt::unsaved;
    if (m_launchFailure)
        return Prompt::launchFailed;
    return Prompt::none;
}

QString FilesPaneModel::promptTitle() const
{
    switch (prompt()) {
    case Prompt::conflict: return fileName() + QStringLiteral(" changed on the Mac");
    case Prompt::missing: return fileName() + QStringLiteral(" was deleted on the Mac");
    case Prompt::saveFailed: return saveFailedTitle;
    case Prompt::unsaved: return unsavedTitle(fileName());
    // prompt() gives this case only while m_launchFailure holds a value, so it needs no test of
    // its own here.
    case Prompt::launchFailed: return m_launchFailure->title;
    case Prompt::none: break;
    }
    return {};
}

QString FilesPaneModel::promptMessage() const
{
    switch (prompt()) {
    case Prompt::conflict: return conflictMessage;
    case Prompt::missing: return missingMessage;
    case Prompt::saveFailed: return m_browser.saveError().value_or(QString());
    case Prompt::unsaved: return unsavedMessage;
    case Prompt::launchFailed: return m_launchFailure->message;
    case Prompt::none: break;
    }
    return {};
}

void FilesPaneModel::overwrite()
{
    // The answered conflict goes first, so that one reported by the new save stands as a fresh
    // question.
    m_browser.clearConflict();
    m_browser.save(true);
}

void FilesPaneModel::saveAnew()
{
    m_browser.clearMissingOnSave();
    m_browser.saveAnew();
}

QString FilesPaneModel::goneNotice() const
{
    if (!m_browser.goneFromDisk())
        return {};
    return fileName() + QStringLiteral(" was deleted on the Mac.");
}

QString FilesPaneModel::readOnlyNotice() const
{
    // The Mac gives a version only to text it read as UTF-8: other text is Latin-1's reading of
    // its bytes, and a save would write them back changed.
    const std::optional<FileContent> &content = m_browser.content();
    // The note is for whole text without a version: files with no text, text cut short and a file
    // being edited give none.
    if (!content || !content->text || content->version || content->truncated.value_or(false) || m_browser.editing())
        return {};
    return latin1Notice.toString();
}

void FilesPaneModel::discardMyChanges()
{
    m_browser.clearConflict();
    m_browser.clearMissingOnSave();
    // The edits are dropped before the file is opened again, as opening with them still there
    // could raise the question about unsaved changes.
    m_browser.discardEdits();
    if (m_browser.openPath())
        m_browser.open(*m_browser.openPath());
}

void FilesPaneModel::saveThenGo()
{
    m_browser.resolvePending(true);
}

void FilesPaneModel::dontSave()
{
    m_browser.resolvePending(false);
}

} // namespace kestrel
