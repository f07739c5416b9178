/*
 * Holds the state of a list of changes and fills it from a streamed answer. load() sends the
 * project and mode, then stores what each changes or failed event brings, and the getters work out
 * the body, shown diff and totals from those fields on demand. State changes are announced by
 * changed(), which carries no details, so a listener reads everything again. Construction starts
 * no load, so body() stays at reading until a caller runs one.
 */
#include "desktop/files/changesmodel.h"

#include <QPointer>

namespace kestrel {

ChangesModel::ChangesModel(QString project, MakeLink makeLink, QObject *parent)
    : QObject(parent), m_project(std::move(project)), m_makeLink(std::move(makeLink))
{
}

ChangesModel::~ChangesModel() = default;

void ChangesModel::setMode(const QString &mode)
{
    // An unknown mode, or the one already set, is dropped and causes no request.
    if (mode == m_mode || (mode != gitMode && mode != branchMode))
        return;
    m_mode = mode;
    Q_EMIT changed();
    load();
}

void ChangesModel::select(std::optional<QString> path)
{
    m_selected = std::move(path);
    Q_EMIT changed();
}

void ChangesModel::toggleUnified(const QString &path)
{
    if (!m_unified.remove(path))
        m_unified.insert(path);
    Q_EMIT changed();
}

QString ChangesModel::layoutMenuText(const QString &path) const
{
    return isUnified(path) ? showSideBySideText : showUnifiedText;
}

std::optional<FileDiff> ChangesModel::shownDiff() const
{
    if (!m_changes || m_changes->files.isEmpty())
        return std::nullopt;
    if (m_selected) {
        for (const FileDiff &diff : m_changes->files) {
            if (diff.file == *m_selected)
                return diff;
        }
    }
    // Also reached when the selected path is missing from the latest answer. m_selected is kept,
    // so that file shows again once an answer lists it.
    return m_changes->files.constFirst();
}

bool ChangesModel::forceUnified() const
{
    const std::optional<FileDiff> diff = shownDiff();
    return diff && isUnified(diff->file);
}

ChangesModel::Body ChangesModel::body() const
{
    // Files are tested before m_loading, so a reload leaves the previous list on screen.
    if (m_changes && !m_changes->files.isEmpty())
        return Body::files;
    return m_loading ? Body::reading : Body::empty;
}

QString ChangesModel::emptyText() const
{
    return m_error.value_or(cleanText);
}

std::optional<QString> ChangesModel::totalsText() const
{
    if (!m_changes)
        return std::nullopt;
    return QStringLiteral("%1  +%2 \u2212%3")
        .arg(m_changes->files.size())
        .arg(m_changes->additions())
        .arg(m_changes->deletions());
}

ChangesModel::Status ChangesModel::status(const FileDiff &diff)
{
    if (diff.status == u"added")
        return Status::added;
    if (diff.status == u"deleted")
        return Status::deleted;
    return Status::modified;
}

QCoro::Task<> ChangesModel::load()
{
    // The object may be gone when a wait ends, so self is tested after each one before members are
    // touched.
    QPointer<ChangesModel> self(this);
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    Wire::Request request(Wire::RequestKind::changes);
    request.project = m_project;
    request.mode = m_mode;
    std::unique_ptr<EventStream> stream = m_makeLink()->stream(request);
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return;
        if (event->is(Wire::EventKind::changes)) {
            m_changes = event->changes;
            Q_EMIT changed();
        } else if (event->is(Wire::EventKind::failed)) {
            m_error = event->text;
            Q_EMIT changed();
        }
    }
    if (!self)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

void ChangesModel::openFile(const QString &path)
{
    Q_EMIT openFileRequested(path);
}

} // namespace kestrel
