#include "desktop/state/filebrowser.h"

#include "kit/core/awaitsignal.h"
#include "kit/core/ownedsleep.h"
#include "kit/model/filekind.h"
#include "kit/model/projectpath.h"
#include "kit/rules/filesearch.h"

#include <QFuture>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QPromise>
#include <QTextDocument>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <tuple>

#include <vector>

namespace kestrel {
namespace {

// An index can hold tens of thousands of paths: its links are built off the main thread.
QCoro::Task<std::shared_ptr<const FileLinks>> buildLinks(QString root, QStringList paths)
{
    auto promise = std::make_shared<QPromise<std::shared_ptr<const FileLinks>>>();
    QFuture<std::shared_ptr<const FileLinks>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, root = std::move(root), paths = std::move(paths)] {
        promise->addResult(std::make_shared<const FileLinks>(root, paths));
        promise->finish();
    });
    co_return co_await future;
}

QString lastComponent(const QString &path)
{
    return path.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

// The document's character at `at` as plain text gives it: the end of a line is a line feed.
QChar plainCharacter(const QTextDocument &document, qsizetype at)
{
    const QChar c = document.characterAt(int(at));
    return c == QChar::ParagraphSeparator || c == QChar::LineSeparator ? QChar(u'\n') : c;
}

// CR LF and a lone CR as line feeds, the only line end the editor knows; and the end most of
// the text's lines have (a line feed when it has none).
std::pair<QString, QString> lineFeedsOnly(const QString &text)
{
    qsizetype crlf = 0, cr = 0, lf = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at] == u'\r') {
            const bool pair = at + 1 < text.size() && text[at + 1] == u'\n';
            ++(pair ? crlf : cr);
            at += pair ? 1 : 0;
        } else if (text[at] == u'\n') {
            ++lf;
        }
    }
    if (crlf == 0 && cr == 0)
        return {text, QStringLiteral("\n")};
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    const QString end = crlf >= cr && crlf >= lf ? QStringLiteral("\r\n") : cr >= lf ? QStringLiteral("\r") : QStringLiteral("\n");
    return {plain, end};
}

// Where the character `plainAt` of lineFeedsOnly(text) begins in `text`.
qsizetype originalOffset(const QString &text, qsizetype plainAt)
{
    qsizetype at = 0;
    for (qsizetype plain = 0; plain < plainAt && at < text.size(); ++plain)
        at += text[at] == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n' ? 2 : 1;
    return at;
}

} // namespace

QString FileBrowser::symbol(const QString &path)
{
    static const struct {
        QSet<QString> extensions;
        QString symbol;
    } table[] = {
        {FileKind::imageExtensions(), QStringLiteral("photo")},
        {FileKind::audioExtensions(), QStringLiteral("waveform")},
        {FileKind::videoExtensions(), QStringLiteral("film")},
        {{QStringLiteral("pdf")}, QStringLiteral("doc.richtext")},
        {{QStringLiteral("md"), QStringLiteral("markdown"), QStringLiteral("mdx"), QStringLiteral("txt"), QStringLiteral("rtf")},
         QStringLiteral("doc.text")},
        {{QStringLiteral("json"), QStringLiteral("yaml"), QStringLiteral("yml"), QStringLiteral("toml"), QStringLiteral("plist"),
          QStringLiteral("xml"), QStringLiteral("ini"), QStringLiteral("lock")},
         QStringLiteral("doc.badge.gearshape")},
        {{QStringLiteral("html"), QStringLiteral("htm"), QStringLiteral("svg")}, QStringLiteral("globe")},
        {{QStringLiteral("zip"), QStringLiteral("gz"), QStringLiteral("tar"), QStringLiteral("tgz"), QStringLiteral("dmg")},
         QStringLiteral("archivebox")},
    };
    const QString extension = FileKind::extension(path);
    if (extension.isEmpty())
        return QStringLiteral("doc");
    for (const auto &row : table) {
        if (row.extensions.contains(extension))
            return row.symbol;
    }
    return QStringLiteral("chevron.left.forwardslash.chevron.right");
}

FileBrowser::FileBrowser(QString project, MakeLink makeLink, QObject *parent)
    : QObject(parent), m_project(std::move(project)), m_makeLink(std::move(makeLink)), m_timers(&Timers::system())
{
}

FileBrowser::~FileBrowser() { stopFollowing(); }

std::unique_ptr<EventStream> FileBrowser::request(Wire::Request request)
{
    request.project = m_project;
    return m_makeLink()->stream(request);
}

QString FileBrowser::draft() const
{
    if (!m_draft)
        return QString();
    // Raw, not plain: plain text would turn a no-break space into a space.
    const QString edited = m_draft->toRawText();
    const QString read = m_content ? m_content->text.value_or(QString()) : QString();
    // What the edits did not reach is taken as read, line ends and all; only the stretch between
    // gets the file's usual line end.
    const qsizetype head = std::min({m_sameHead, edited.size(), m_readText.size()});
    const qsizetype tail = std::min({m_sameTail, edited.size() - head, m_readText.size() - head});
    QString middle = edited.mid(head, edited.size() - head - tail);
    middle.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    if (m_lineEnd != u"\n")
        middle.replace(u'\n', m_lineEnd);
    const qsizetype readHead = originalOffset(read, head);
    const qsizetype readTail = originalOffset(read, m_readText.size() - tail);
    return read.left(readHead) + middle + read.mid(readTail);
}

bool FileBrowser::hasUnsavedChanges() const
{
    if (!m_editing || !m_draft)
        return false;
    // Untouched, or undone back to where it started: the text as read.
    if (!m_draft->isModified())
        return false;
    const QString &read = m_readText;
    // A document counts one character more than its text: the end of its last line.
    const qsizetype length = m_draft->characterCount() - 1;
    if (length != read.size())
        return true;
    // Only the stretch the edits touched can differ.
    const qsizetype end = length - std::min(m_sameTail, length);
    for (qsizetype at = std::min(m_sameHead, end); at < end; ++at) {
        if (plainCharacter(*m_draft, at) != read[at])
            return true;
    }
    return false;
}

bool FileBrowser::canEdit() const
{
    return m_content && m_content->editable();
}

QStringList FileBrowser::searchResults() const
{
    if (!m_index)
        return {};
    return FileSearch::rank(*m_index, m_query, searchLimit);
}

QList<FileBrowser::Row> FileBrowser::rows() const
{
    QList<Row> rows;
    appendRows(QString(), 0, rows);
    return rows;
}

void FileBrowser::appendRows(const QString &folder, int depth, QList<Row> &rows) const
{
    const auto listing = m_children.constFind(folder);
    if (listing == m_children.cend())
        return;
    for (const FileEntry &entry : *listing) {
        rows.append(Row{entry, depth});
        // A folder listing itself (a Mac that answers oddly) must not recurse for ever.
        if (entry.directory && m_expanded.contains(entry.path) && entry.path != folder)
            appendRows(entry.path, depth + 1, rows);
    }
}

void FileBrowser::setSelection(std::optional<QString> path)
{
    if (m_selection == path)
        return;
    m_selection = std::move(path);
    Q_EMIT changed();
}

void FileBrowser::setQuery(QString query)
{
    if (m_query == query)
        return;
    m_query = std::move(query);
    Q_EMIT changed();
}

void FileBrowser::startEditing()
{
    if (!canEdit() || m_editing)
        return;
    m_draft = std::make_shared<QTextDocument>();
    m_draft->setDocumentLayout(new QPlainTextDocumentLayout(m_draft.get()));
    std::tie(m_readText, m_lineEnd) = lineFeedsOnly(*m_content->text);
    m_draft->setPlainText(m_readText);
    m_draft->clearUndoRedoStacks();
    m_draft->setModified(false);
    m_sameHead = m_sameTail = m_draft->characterCount() - 1;
    // What an edit replaced, and everything after it counted from the end, stays as it was.
    connect(m_draft.get(), &QTextDocument::contentsChange, this, [this](int at, int removed, int added) {
        const qsizetype length = m_draft->characterCount() - 1;
        const qsizetype before = length - added + removed;
        m_sameHead = std::min<qsizetype>(m_sameHead, at);
        m_sameTail = std::max<qsizetype>(0, std::min<qsizetype>(m_sameTail, before - at - removed));
    });
    connect(m_draft.get(), &QTextDocument::contentsChanged, this, [this] {
        if (m_editing)
            Q_EMIT draftEdited();
    });
    m_editing = true;
    Q_EMIT changed();
}

void FileBrowser::setDraft(const QString &draft)
{
    if (!m_editing || !m_draft)
        return;
    QTextCursor all(m_draft.get());
    all.select(QTextCursor::Document);
    all.insertText(draft);
}

void FileBrowser::endEditing()
{
    m_editing = false;
    if (m_draft)
        m_draft->disconnect(this);
    m_draft.reset();
    m_readText.clear();
    // What changed on the Mac meanwhile shows now that no draft stands on the old text.
    if (m_onDisk && m_content && m_onDisk->path == m_content->path)
        m_content = std::move(m_onDisk);
    m_onDisk.reset();
}

void FileBrowser::clearSaveError()
{
    if (!m_saveError)
        return;
    m_saveError.reset();
    Q_EMIT changed();
}

void FileBrowser::clearConflict()
{
    if (!m_conflict)
        return;
    m_conflict = false;
    Q_EMIT changed();
}

void FileBrowser::clearMissingOnSave()
{
    if (!m_missingOnSave)
        return;
    m_missingOnSave = false;
    Q_EMIT changed();
}

void FileBrowser::cancelPending()
{
    if (!m_pendingDiscard)
        return;
    m_pendingDiscard.reset();
    Q_EMIT changed();
}

QCoro::Task<> FileBrowser::loadRoot()
{
    if (m_children.contains(QString()) || m_loadingFolders.contains(QString()))
        co_return;
    co_await loadFolder(QString());
}

QCoro::Task<> FileBrowser::loadFolder(QString folder)
{
    QPointer<FileBrowser> self(this);
    m_loadingFolders.insert(folder);
    Q_EMIT changed();
    Wire::Request ask(Wire::RequestKind::files);
    ask.path = folder;
    std::unique_ptr<EventStream> stream = request(std::move(ask));
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return;
        if (event->is(Wire::EventKind::files)) {
            // Filed under the folder asked for, whatever path the answer names.
            QList<FileEntry> entries = event->entries.value_or(QList<FileEntry>{});
            const auto held = m_children.constFind(folder);
            if (held == m_children.cend() || *held != entries) {
                m_children.insert(folder, std::move(entries));
                treeChanged();
            }
            m_folderErrors.remove(folder);
            Q_EMIT changed();
        } else if (event->is(Wire::EventKind::failed)) {
            m_folderErrors.insert(folder, event->text.value_or(listingFailedText));
            Q_EMIT changed();
        }
    }
    if (!self)
        co_return;
    m_loadingFolders.remove(folder);
    Q_EMIT changed();
}

void FileBrowser::toggle(const QString &folder)
{
    treeChanged();
    if (m_expanded.remove(folder)) {
        Q_EMIT changed();
        return;
    }
    m_expanded.insert(folder);
    Q_EMIT changed();
    if (!m_children.contains(folder))
        loadFolder(folder);
}

void FileBrowser::open(const QString &path, std::optional<int> line)
{
    if (hasUnsavedChanges()) {
        m_pendingDiscard = PendingAction{PendingAction::Kind::open, path, line};
        Q_EMIT changed();
        return;
    }
    endEditing();
    m_conflict = false;
    m_missingOnSave = false;
    m_saveError.reset();
    ++m_openCount;
    m_line = line;
    const std::optional<QString> relative = ProjectPath::components(path, m_project);
    if (!relative || relative->isEmpty()) {
        // A read still on its way ends without effect: the open path is no longer its own.
        stopFollowing();
        m_gone = false;
        m_openPath = path;
        m_content.reset();
        m_contentError = path + outsideSuffix;
        Q_EMIT changed();
        return;
    }
    m_openPath = *relative;
    m_selection = *relative;
    QStringList missing;
    for (const QString &folder : ProjectPath::ancestors(*relative)) {
        if (!m_expanded.contains(folder))
            treeChanged();
        m_expanded.insert(folder);
        if (!m_children.contains(folder))
            missing.append(folder);
    }
    loadContent(*relative);
    for (const QString &folder : std::as_const(missing))
        loadFolder(folder);
}

void FileBrowser::close()
{
    if (hasUnsavedChanges()) {
        m_pendingDiscard = PendingAction{PendingAction::Kind::close, {}, std::nullopt};
        Q_EMIT changed();
        return;
    }
    endEditing();
    stopFollowing();
    m_gone = false;
    m_conflict = false;
    m_missingOnSave = false;
    m_saveError.reset();
    m_line.reset();
    ++m_contentGeneration;
    m_openPath.reset();
    m_content.reset();
    m_contentError.reset();
    m_loadingContent = false;
    Q_EMIT changed();
}

void FileBrowser::discardEdits()
{
    endEditing();
    m_conflict = false;
    m_missingOnSave = false;
    m_saveError.reset();
    Q_EMIT changed();
}

void FileBrowser::loadContent(const QString &path)
{
    const quint64 generation = ++m_contentGeneration;
    // A reload keeps the old text on screen until the new one arrives.
    if (m_content && m_content->path != path)
        m_content.reset();
    m_contentError.reset();
    m_loadingContent = true;
    Q_EMIT changed();
    readContent(path, generation);
}

QCoro::Task<> FileBrowser::readContent(QString path, quint64 generation)
{
    QPointer<FileBrowser> self(this);
    Wire::Request ask(Wire::RequestKind::file);
    ask.path = path;
    std::unique_ptr<EventStream> stream = request(std::move(ask));
    std::optional<FileContent> file;
    std::optional<QString> failure;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self || generation != m_contentGeneration)
            co_return;
        if (event->is(Wire::EventKind::file) && event->file)
            file = event->file;
        else if (event->is(Wire::EventKind::failed))
            failure = event->text;
    }
    if (!self || generation != m_contentGeneration || m_openPath != path)
        co_return;
    m_content = std::move(file);
    m_contentError = m_content ? std::nullopt : std::optional<QString>(failure.value_or(readFailedText));
    m_loadingContent = false;
    m_gone = false;
    if (m_content)
        follow(path);
    else
        stopFollowing();
    Q_EMIT changed();
}

void FileBrowser::follow(const QString &path)
{
    if (m_follow && m_followed == path)
        return;
    stopFollowing();
    Wire::Request ask(Wire::RequestKind::fileWatch);
    ask.path = path;
    ask.version = m_content->version;
    std::unique_ptr<EventStream> stream = request(std::move(ask));
    m_follow = stream.get();
    m_followed = path;
    followEvents(std::move(stream), path);
}

void FileBrowser::stopFollowing()
{
    if (QPointer<EventStream> stream = std::exchange(m_follow, nullptr))
        stream->cancel();
    m_followed.clear();
}

QCoro::Task<> FileBrowser::followEvents(std::unique_ptr<EventStream> stream, QString path)
{
    QPointer<FileBrowser> self(this);
    EventStream *mine = stream.get();
    // A Mac too old to follow files, or one that cannot follow this one, answers with a failure
    // and ends: the file then shows as read. A watch the link lost is asked for again.
    bool refused = false;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self || self->m_follow != mine)
            co_return;
        const bool lost = event->is(Wire::EventKind::failed) && event->local.value_or(false);
        refused = event->is(Wire::EventKind::failed) && !lost;
        if (!lost && !event->is(Wire::EventKind::ready))
            m_followRetry = firstFollowRetry;
        if (event->is(Wire::EventKind::file) && event->file && event->file->path == path) {
            changedOnDisk(path, std::move(*event->file));
        } else if (event->is(Wire::EventKind::failed) && event->missing.value_or(false) && m_openPath == path
                   && !m_gone) {
            m_gone = true;
            Q_EMIT changed();
            relistAround(path);
        }
    }
    if (!self || self->m_follow != mine)
        co_return;
    m_follow = nullptr;
    m_followed.clear();
    if (refused || m_followRetryWaits)
        co_return;
    m_followRetryWaits = true;
    const std::chrono::milliseconds wait = m_followRetry;
    m_followRetry = std::min(m_followRetry * 2, longestFollowRetry);
    followAgainAfter(self, path, wait);
}

QCoro::Task<> FileBrowser::followAgainAfter(QPointer<FileBrowser> self, QString path, std::chrono::milliseconds wait)
{
    co_await ownedSleep(*self->m_timers, self, wait);
    if (!self)
        co_return;
    self->m_followRetryWaits = false;
    // A newer watch, another file or a close since: nothing to renew.
    if (self->m_openPath == path && self->m_content && !self->m_follow)
        self->follow(path);
}

void FileBrowser::changedOnDisk(const QString &path, FileContent file)
{
    if (m_openPath != path || !m_content)
        return;
    const bool cameBack = std::exchange(m_gone, false);
    if (m_editing) {
        // The draft keeps standing on the text it started from; a save then meets the change.
        m_onDisk = std::move(file);
    } else if (file != *m_content) {
        m_content = std::move(file);
    } else if (!cameBack) {
        return; // the file as shown already, such as the Mac's echo of this side's own save
    }
    Q_EMIT changed();
    relistAround(path);
}

QCoro::Task<> FileBrowser::refresh()
{
    // A path refused as outside the project is not asked for again.
    if (m_openPath && !m_editing && ProjectPath::components(*m_openPath, m_project) == m_openPath)
        loadContent(*m_openPath);
    if (m_index)
        loadIndex();
    std::vector<QCoro::Task<>> listings;
    for (const QString &folder : m_children.keys())
        listings.push_back(loadFolder(folder));
    for (QCoro::Task<> &listing : listings)
        co_await listing;
}

QCoro::Task<> FileBrowser::loadIndex()
{
    QPointer<FileBrowser> self(this);
    if (m_indexing) {
        // One request at a time; a caller that comes meanwhile waits for it, links included,
        // rather than going on without the index.
        while (self && m_indexing)
            co_await awaitSignal(this, &FileBrowser::changed);
        co_return;
    }
    m_indexing = true;
    Q_EMIT changed();
    std::unique_ptr<EventStream> stream = request(Wire::Request(Wire::RequestKind::filesIndex));
    bool arrived = false;
    std::optional<QString> failure;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return;
        if (event->is(Wire::EventKind::failed) && !failure)
            failure = event->text.value_or(QString());
        if (!event->is(Wire::EventKind::filesIndex))
            continue; // a failure keeps the index held before
        arrived = true;
        m_index = event->paths.value_or(QStringList{});
        m_indexTruncated = event->truncated.value_or(false);
        m_indexError.reset();
        Q_EMIT changed();
        std::shared_ptr<const FileLinks> links = co_await buildLinks(m_project, *m_index);
        if (!self)
            co_return;
        m_links = std::move(links);
        Q_EMIT linksChanged();
    }
    if (!self)
        co_return;
    m_indexing = false;
    // An answer without an index is a failure too, or the search would wait for it forever.
    if (!arrived)
        m_indexError = failure && !failure->isEmpty() ? *failure : indexFailedText;
    Q_EMIT changed();
}

QCoro::Task<> FileBrowser::loadIndexIfNeeded()
{
    if (m_index)
        co_return;
    co_await loadIndex();
}

QCoro::Task<bool> FileBrowser::saveAnew()
{
    startEditing();
    co_return co_await save(false, true);
}

QCoro::Task<bool> FileBrowser::save(bool force, bool create)
{
    if (!m_editing || !m_openPath || !m_content || m_saving)
        co_return false;
    QPointer<FileBrowser> self(this);
    const QString path = *m_openPath;
    m_saving = true;
    Q_EMIT changed();
    Wire::Request ask(Wire::RequestKind::fileSave);
    ask.path = path;
    ask.text = draft();
    ask.version = m_content->version;
    if (force)
        ask.force = true;
    if (create)
        ask.create = true;
    std::unique_ptr<EventStream> stream = request(std::move(ask));
    std::optional<FileContent> saved;
    std::optional<Wire::Event> failure;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return false;
        if (event->is(Wire::EventKind::file) && event->file)
            saved = event->file;
        else if (event->is(Wire::EventKind::failed))
            failure = std::move(event);
    }
    if (!self)
        co_return false;
    if (saved && m_openPath == path) {
        m_onDisk.reset(); // the save replaced whatever came meanwhile
        m_content = std::move(saved);
        endEditing();
        m_gone = false;
        m_conflict = false;
        m_missingOnSave = false;
        m_saveError.reset();
        m_saving = false;
        Q_EMIT changed();
        relistAround(path);
        co_return true;
    }
    if (failure && failure->conflict.value_or(false))
        m_conflict = true;
    else if (failure && failure->missing.value_or(false) && !create)
        m_gone = m_missingOnSave = true;
    else if (failure && failure->text && !failure->text->isEmpty())
        m_saveError = failure->text;
    else
        m_saveError = QStringLiteral("Couldn't save ") + lastComponent(path) + u'.';
    m_saving = false;
    Q_EMIT changed();
    co_return false;
}

QCoro::Task<> FileBrowser::resolvePending(bool save)
{
    if (!m_pendingDiscard)
        co_return;
    QPointer<FileBrowser> self(this);
    const PendingAction action = *m_pendingDiscard;
    m_pendingDiscard.reset();
    Q_EMIT changed();
    if (save) {
        const bool saved = co_await this->save(false);
        if (!self || !saved)
            co_return; // the failure shows as a conflict or an error; the navigation is dropped
    } else {
        discardEdits();
    }
    carryOut(action);
}

void FileBrowser::relistAround(const QString &path)
{
    // The file's git mark and its folders' dots came with the listings before the change.
    QStringList folders{QString()};
    folders += ProjectPath::ancestors(path);
    for (const QString &folder : std::as_const(folders)) {
        if (m_children.contains(folder))
            loadFolder(folder);
    }
}

void FileBrowser::carryOut(const PendingAction &action)
{
    if (action.kind == PendingAction::Kind::open)
        open(action.path, action.line);
    else
        close();
}

} // namespace kestrel
