#include "desktop/conversation/transcriptaccessible.h"

#include "desktop/conversation/transcriptview.h"

#include <QScrollBar>
#include <QWindow>

namespace kestrel {

TranscriptAccessible::TranscriptAccessible(TranscriptView *view)
    : QAccessibleWidget(view, QAccessible::List, QStringLiteral("Transcript"))
{
}

TranscriptAccessible::~TranscriptAccessible()
{
    for (const QAccessible::Id id : std::as_const(m_rows)) {
        if (QAccessible::accessibleInterface(id))
            QAccessible::deleteAccessibleInterface(id);
    }
}

TranscriptView *TranscriptAccessible::view() const
{
    return static_cast<TranscriptView *>(widget());
}

std::vector<size_t> TranscriptAccessible::shown() const
{
    TranscriptView *v = view();
    std::vector<size_t> entries;
    entries.reserve(v->m_entries.size());
    for (size_t i = 0; i < v->m_entries.size(); ++i) {
        if (&v->kindOf(v->m_entries[i]) != &v->m_hidden)
            entries.push_back(i);
    }
    return entries;
}

int TranscriptAccessible::childCount() const
{
    return int(shown().size());
}

QAccessibleInterface *TranscriptAccessible::child(int index) const
{
    const std::vector<size_t> entries = shown();
    if (index < 0 || size_t(index) >= entries.size())
        return nullptr;
    const QString &id = view()->m_entries[entries[size_t(index)]].id;
    const auto known = m_rows.constFind(id);
    if (known != m_rows.cend()) {
        if (QAccessibleInterface *row = QAccessible::accessibleInterface(*known))
            return row;
    }
    auto *row = new TranscriptRowAccessible(view(), id);
    m_rows.insert(id, QAccessible::registerAccessibleInterface(row));
    return row;
}

int TranscriptAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    const auto *row = dynamic_cast<const TranscriptRowAccessible *>(child);
    if (!row)
        return -1;
    const std::optional<size_t> entry = view()->entryOf(row->id());
    if (!entry)
        return -1;
    const std::vector<size_t> entries = shown();
    const auto it = std::find(entries.cbegin(), entries.cend(), *entry);
    return it == entries.cend() ? -1 : int(it - entries.cbegin());
}

QAccessibleInterface *TranscriptAccessible::childAt(int x, int y) const
{
    TranscriptView *v = view();
    RowProbe probe;
    const std::optional<size_t> entry = v->probeAt(v->viewport()->mapFromGlobal(QPoint(x, y)), probe);
    if (!entry)
        return nullptr;
    const std::vector<size_t> entries = shown();
    const auto it = std::find(entries.cbegin(), entries.cend(), *entry);
    return it == entries.cend() ? nullptr : child(int(it - entries.cbegin()));
}

struct TranscriptRowAccessible::Found {
    size_t entry = 0;
    RowAccess access;
};

TranscriptRowAccessible::TranscriptRowAccessible(TranscriptView *view, QString id) : m_view(view), m_id(std::move(id)) {}

std::optional<TranscriptRowAccessible::Found> TranscriptRowAccessible::find() const
{
    if (!m_view)
        return std::nullopt;
    const std::optional<size_t> entry = m_view->entryOf(m_id);
    if (!entry)
        return std::nullopt;
    const auto &e = m_view->m_entries[*entry];
    return Found{*entry, m_view->kindOf(e).accessible(m_view->context(e))};
}

bool TranscriptRowAccessible::isValid() const
{
    return find().has_value();
}

QWindow *TranscriptRowAccessible::window() const
{
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *TranscriptRowAccessible::parent() const
{
    return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
}

QString TranscriptRowAccessible::text(QAccessible::Text t) const
{
    const std::optional<Found> found = find();
    if (!found)
        return {};
    switch (t) {
    case QAccessible::Name: return found->access.name;
    case QAccessible::Value: return found->access.value;
    case QAccessible::Description: return found->access.hint;
    default: return {};
    }
}

QRect TranscriptRowAccessible::rect() const
{
    const std::optional<Found> found = find();
    if (!found)
        return {};
    const QRect box = m_view->rowBox(found->entry).translated(0, -m_view->verticalScrollBar()->value());
    return QRect(m_view->viewport()->mapToGlobal(box.topLeft()), box.size());
}

QAccessible::Role TranscriptRowAccessible::role() const
{
    const std::optional<Found> found = find();
    return found ? found->access.role : QAccessible::NoRole;
}

QAccessible::State TranscriptRowAccessible::state() const
{
    QAccessible::State state;
    const std::optional<Found> found = find();
    if (!found) {
        state.invalid = true;
        return state;
    }
    const QRect box = m_view->rowBox(found->entry).translated(0, -m_view->verticalScrollBar()->value());
    state.offscreen = !box.intersects(m_view->viewport()->rect());
    state.invisible = state.offscreen;
    state.disabled = !found->access.enabled;
    state.linked = found->access.role == QAccessible::Link;
    state.animated = found->access.live; // Qt has no "updates frequently"; the nearest state
    return state;
}

void *TranscriptRowAccessible::interface_cast(QAccessible::InterfaceType type)
{
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
}

QStringList TranscriptRowAccessible::actionNames() const
{
    const std::optional<Found> found = find();
    if (!found || found->access.press == RowHit::none || !found->access.enabled)
        return {};
    return {pressAction()};
}

void TranscriptRowAccessible::doAction(const QString &actionName)
{
    const std::optional<Found> found = find();
    if (actionName == pressAction() && found && found->access.press != RowHit::none && found->access.enabled)
        m_view->act(found->entry, found->access.press, found->access.payload);
}

QAccessibleInterface *transcriptAccessible(const QString &, QObject *object)
{
    if (auto *view = qobject_cast<TranscriptView *>(object))
        return new TranscriptAccessible(view);
    return nullptr;
}

} // namespace kestrel
