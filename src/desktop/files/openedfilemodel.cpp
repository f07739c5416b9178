/*
 * Reads one file over a link as a stream of events and keeps what the pane shows of it. open()
 * sets the target, then content or an error as events arrive, emitting changed() after each step;
 * line() and notice() are worked out from that state on every call.
 */
#include "desktop/files/openedfilemodel.h"

#include <QPointer>

namespace kestrel {

OpenedFileModel::OpenedFileModel(QString project, MakeLink makeLink, QObject *parent)
    : QObject(parent), m_project(std::move(project)), m_makeLink(std::move(makeLink))
{
}

std::optional<int> OpenedFileModel::line() const
{
    if (!m_target || !m_target->line || *m_target->line < 1 || !m_content || !m_content->text)
        return std::nullopt;
    const qsizetype lines = m_content->text->count(u'\n') + 1;
    if (*m_target->line > lines)
        return std::nullopt;
    return m_target->line;
}

std::optional<QString> OpenedFileModel::notice() const
{
    if (m_error)
        return m_error;
    if (!m_content)
        return std::nullopt;
    if (!m_content->text)
        return binaryText;
    if (m_content->truncated.value_or(false))
        return truncatedText;
    return std::nullopt;
}

QCoro::Task<> OpenedFileModel::open(FileLinks::Target target)
{
    QPointer<OpenedFileModel> self(this);
    // Each open takes a new number. If a second open makes it 2, the first, still holding 1, stops
    // at its next resumption without touching the newer state.
    const quint64 generation = ++m_generation;
    const bool sameFile = m_target && m_target->path == target.path;
    m_target = std::move(target);
    // Reopening the same path keeps the old text on show until the new one arrives.
    if (!sameFile)
        m_content.reset();
    m_error.reset();
    m_loading = true;
    Q_EMIT changed();

    Wire::Request request(Wire::RequestKind::file);
    request.project = m_project;
    request.path = m_target->path;
    std::unique_ptr<EventStream> stream = m_makeLink()->stream(request);
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        // The model may have been destroyed during the wait, so self is checked before any member
        // is read.
        if (!self || generation != m_generation)
            co_return;
        if (event->is(Wire::EventKind::file) && event->file) {
            m_content = event->file;
            Q_EMIT changed();
        } else if (event->is(Wire::EventKind::failed)) {
            m_error = event->text;
            Q_EMIT changed();
        }
    }
    if (!self || generation != m_generation)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

} // namespace kestrel
