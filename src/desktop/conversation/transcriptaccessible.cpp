/*
 * Answers a screen reader's questions about the transcript with a list object and one small object
 * per row. The list numbers its children through shown(), rebuilt from the view's entries at each
 * call, and child() turns an index into an identity string under which the row's interface is
 * cached. A row object holds just that string and a guarded view pointer; find() resolves them to
 * the present entry before a name, place, state or action is given. Indexes shift as rows come and
 * go, identities don't. The usage badge has no entry of its own: it borrows the working line's id
 * plus a suffix.
 */
#include "desktop/conversation/transcriptaccessible.h"

#include "desktop/conversation/transcriptview.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/state/turncontroller.h"

#include <QScrollBar>
#include <QWindow>

namespace kestrel {

TranscriptAccessible::TranscriptAccessible(TranscriptView *view)
    : QAccessibleWidget(view, QAccessible::List, QStringLiteral("Transcript"))
{
}

TranscriptAccessible::~TranscriptAccessible()
{
    // child() put these in Qt's cache. The rows have no QObject whose end would remove them, so
    // the list does it, skipping ids the cache no longer knows.
    for (const QAccessible::Id id : std::as_const(m_rows)) {
        if (QAccessible::accessibleInterface(id))
            QAccessible::deleteAccessibleInterface(id);
    }
}

TranscriptView *TranscriptAccessible::view() const
{
    return static_cast<TranscriptView *>(widget());
}

std::vector<TranscriptAccessible::Item> TranscriptAccessible::shown() const
{
    TranscriptView *v = view();
    std::vector<Item> entries;
    entries.reserve(v->m_entries.size() + 1);
    for (size_t i = 0; i < v->m_entries.size(); ++i) {
        const auto &e = v->m_entries[i];
        // Kinds are compared by address: a part with nothing to show is one whose kind is the
        // view's m_hidden object.
        if (&v->kindOf(e) == &v->m_hidden)
            continue;
        entries.push_back({i});
        // The section counts only where the row is negative. With a prompt, a hidden part and the
        // working line, and usage known, the children are prompt, working line and badge, the
        // badge at index 2.
        if (e.row < 0 && e.section == TranscriptLayout::Section::working && v->m_turn.usage())
            entries.push_back({i, true});
    }
    return entries;
}

namespace {
const QString usageMark = QStringLiteral("#usage");
} // namespace

int TranscriptAccessible::childCount() const
{
    return int(shown().size());
}

QAccessibleInterface *TranscriptAccessible::child(int index) const
{
    const std::vector<Item> entries = shown();
    if (index < 0 || size_t(index) >= entries.size())
        return nullptr;
    const Item &item = entries[size_t(index)];
    const QString id = view()->m_entries[item.entry].id + (item.usage ? usageMark : QString());
    const auto known = m_rows.constFind(id);
    if (known != m_rows.cend()) {
        // An id can outlast its interface in Qt's cache; a new row object is then made, and the
        // insert below replaces the stale id.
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
    const bool usage = row->id().endsWith(usageMark);
    const std::optional<size_t> entry = view()->entryOf(usage ? row->id().chopped(usageMark.size()) : row->id());
    if (!entry)
        return -1;
    // An entry may exist and still be hidden, so it is sought among the shown ones. The working
    // line and its badge share an entry; only the usage flag tells them apart.
    const std::vector<Item> entries = shown();
    const auto it = std::find_if(entries.cbegin(), entries.cend(),
                                 [&](const Item &i) { return i.entry == *entry && i.usage == usage; });
    return it == entries.cend() ? -1 : int(it - entries.cbegin());
}

QAccessibleInterface *TranscriptAccessible::childAt(int x, int y) const
{
    TranscriptView *v = view();
    RowProbe probe;
    // Qt gives screen coordinates, while the probe works in the viewport's. Only the entry is
    // used, not what the probe notes about the hit.
    const std::optional<size_t> entry = v->probeAt(v->viewport()->mapFromGlobal(QPoint(x, y)), probe);
    if (!entry)
        return nullptr;
    const std::vector<Item> entries = shown();
    const auto it = std::find_if(entries.cbegin(), entries.cend(), [&](const Item &i) { return i.entry == *entry; });
    return it == entries.cend() ? nullptr : child(int(it - entries.cbegin()));
}

// The answer to a single question. Its entry index holds only until the view's entries change, so
// it is never kept between calls.
struct TranscriptRowAccessible::Found {
    size_t entry = 0;
    RowAccess access;
    bool usage = false; // the usage badge beside the working line
};

TranscriptRowAccessible::TranscriptRowAccessible(TranscriptView *view, QString id) : m_view(view), m_id(std::move(id)) {}

std::optional<TranscriptRowAccessible::Found> TranscriptRowAccessible::find() const
{
    // The QPointer turns null when the view is destroyed, so a row object that a client still
    // holds answers as gone instead of reading a dead view.
    if (!m_view)
        return std::nullopt;
    const bool usage = m_id.endsWith(usageMark);
    const std::optional<size_t> entry = m_view->entryOf(usage ? m_id.chopped(usageMark.size()) : m_id);
    if (!entry)
        return std::nullopt;
    const auto &e = m_view->m_entries[*entry];
    if (usage) {
        const std::optional<TurnUsage> &spent = m_view->m_turn.usage();
        // These repeat the conditions shown() sets for the badge and must change together with
        // them; otherwise a listed badge could read as invalid, or a dropped one as alive.
        if (!spent || e.row >= 0 || e.section != TranscriptLayout::Section::working)
            return std::nullopt;
        return Found{*entry, {QAccessible::StaticText, UsageBadge::spokenSummary(*spent), {}, {}, RowHit::none, {}, true},
                     true};
    }
    return Found{*entry, m_view->kindOf(e).accessible(m_view->context(e))};
}

bool TranscriptRowAccessible::isValid() const
{
    return find().has_value();
}

QWindow *TranscriptRowAccessible::window() const
{
    // The handle is that of the top-level widget, and is null until that widget has a native
    // window.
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
    // Row boxes are in content coordinates; subtracting the scroll position gives viewport ones. A
    // row at 900 in a view scrolled to 850 starts 50 below the viewport's top.
    QRect box = m_view->rowBox(found->entry).translated(0, -m_view->verticalScrollBar()->value());
    if (found->usage) {
        const auto &e = m_view->m_entries[found->entry];
        // Only the left edge moves, so the badge keeps the row's height and right end.
        box.setLeft(box.right() - WorkingRow::usageWidth(m_view->context(e)));
    }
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
    // Both boxes are in viewport coordinates here. A row 40 tall at 900, with the view scrolled to
    // 1000, spans -100 to -61 and counts as offscreen.
    state.offscreen = !box.intersects(m_view->viewport()->rect());
    state.invisible = state.offscreen;
    state.disabled = !found->access.enabled;
    state.linked = found->access.role == QAccessible::Link;
    state.animated = found->access.live; // Qt has no "updates frequently"; the nearest state
    return state;
}

void *TranscriptRowAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast matters: the action interface is a second base at its own address, and Qt reads the
    // returned void pointer as exactly that type.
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
    // The row may have changed since its actions were listed, so the conditions of actionNames()
    // are checked again on the present entry.
    const std::optional<Found> found = find();
    if (actionName == pressAction() && found && found->access.press != RowHit::none && found->access.enabled)
        m_view->act(found->entry, found->access.press, found->access.payload);
}

QAccessibleInterface *transcriptAccessible(const QString &, QObject *object)
{
    // The key is ignored and the object's type decides; null leaves other objects to Qt's
    // remaining factories.
    if (auto *view = qobject_cast<TranscriptView *>(object))
        return new TranscriptAccessible(view);
    return nullptr;
}

} // namespace kestrel
