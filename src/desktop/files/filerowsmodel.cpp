/*
 * Keeps its own copy of what the view last showed and compares it with the browser's present
 * state. In the tree, a new revision number leads to a comparison of rows, while selection, open
 * folders, loading folders and errors are compared on their own and end as repaints of the rows of
 * the paths that differ. Search results replace the tree's rows, and switching between the two is
 * a full reset. The map from path to row has to be rebuilt after rows move and before changed
 * paths are looked up in it.
 */
#include "desktop/files/filerowsmodel.h"

#include "desktop/files/filespanemodel.h"

namespace kestrel {
namespace {

// The keys of two sets that are in only one of them, or (for maps) whose values differ.
QSet<QString> differing(const QSet<QString> &a, const QSet<QString> &b)
{
    // All keys less the shared ones: {a, b} and {b, c} give {a, c}. The sets are copied first
    // because unite, subtract and intersect change the set they are called on.
    QSet<QString> out = a;
    out.unite(b);
    out.subtract(QSet<QString>(a).intersect(b));
    return out;
}

QSet<QString> differing(const QHash<QString, QString> &a, const QHash<QString, QString> &b)
{
    QSet<QString> out;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        // value() gives a null string for a missing key, which equals an empty one, so contains()
        // is needed to tell a missing key from an empty text.
        if (b.value(it.key()) != it.value() || !b.contains(it.key()))
            out.insert(it.key());
    }
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (!a.contains(it.key()))
            out.insert(it.key());
    }
    return out;
}

} // namespace

FileRowsModel::FileRowsModel(const FileBrowser &browser, QObject *parent) : QAbstractListModel(parent), m_browser(browser)
{
}

const FileBrowser::Row *FileRowsModel::treeRow(int row) const
{
    // The pointer leads into m_rows and holds only until the rows next change. Results have no
    // tree row, so they give null.
    return !m_results && row >= 0 && row < m_rows.size() ? &m_rows[row] : nullptr;
}

void FileRowsModel::showTree()
{
    if (m_results) {
        // The tree's rows were dropped when the results came, so there is nothing to compare with
        // and everything is copied anew inside one reset.
        beginResetModel();
        m_results.reset();
        m_rows = m_browser.rows();
        m_revision = m_browser.treeRevision();
        reindex();
        m_selection = m_browser.selection();
        m_expanded = m_browser.expanded();
        m_loading = m_browser.loadingFolders();
        m_errors = m_browser.folderErrors();
        endResetModel();
        return;
    }
    // The stored revision starts empty, so the first call takes the rows whatever the browser's
    // number is.
    if (m_revision != m_browser.treeRevision()) {
        m_revision = m_browser.treeRevision();
        takeRows(m_browser.rows());
    }
    // The looks of single rows: each changed path repaints its own row.
    QSet<QString> touched;
    // Both the row that loses the mark and the one that gains it need a repaint.
    if (m_selection != m_browser.selection()) {
        if (m_selection)
            touched.insert(*m_selection);
        if (m_browser.selection())
            touched.insert(*m_browser.selection());
        m_selection = m_browser.selection();
    }
    // Sets held by the same data compare at once; only a real change is walked.
    if (m_expanded != m_browser.expanded()) {
        touched.unite(differing(m_expanded, m_browser.expanded()));
        m_expanded = m_browser.expanded();
    }
    if (m_loading != m_browser.loadingFolders()) {
        touched.unite(differing(m_loading, m_browser.loadingFolders()));
        m_loading = m_browser.loadingFolders();
    }
    if (m_errors != m_browser.folderErrors()) {
        touched.unite(differing(m_errors, m_browser.folderErrors()));
        m_errors = m_browser.folderErrors();
    }
    // Comes last: the rows and their index are up to date by now, and a view that asks data() in
    // answer to the signal reads the new sets.
    changedPaths(touched);
}

void FileRowsModel::takeRows(QList<FileBrowser::Row> next)
{
    // What stays at either end is kept; the run between is replaced. Opening or closing a
    // folder, or a listing that gained or lost entries, is one such run.
    const qsizetype oldSize = m_rows.size();
    const qsizetype newSize = next.size();
    qsizetype head = 0;
    while (head < oldSize && head < newSize && m_rows[head].entry.path == next[head].entry.path)
        ++head;
    // The bounds leave out what the head already matched, so no row is counted twice. From a b c
    // to a x y c, head and tail are 1, one row goes and two come.
    qsizetype tail = 0;
    while (tail < oldSize - head && tail < newSize - head
           && m_rows[oldSize - 1 - tail].entry.path == next[newSize - 1 - tail].entry.path)
        ++tail;
    const qsizetype gone = oldSize - head - tail;
    const qsizetype come = newSize - head - tail;
    if (gone > 0) {
        // Rows must change between the begin and end calls, with inclusive bounds, and the removal
        // is finished before the insertion starts so that each step has a right row count.
        beginRemoveRows({}, int(head), int(head + gone - 1));
        m_rows.remove(head, gone);
        endRemoveRows();
    }
    if (come > 0) {
        beginInsertRows({}, int(head), int(head + come - 1));
        // Empty rows make the room in one move and are filled before the view is told that they
        // are there.
        m_rows.insert(head, come, FileBrowser::Row{});
        std::copy(next.cbegin() + head, next.cbegin() + head + come, m_rows.begin() + head);
        endInsertRows();
    }
    // Rows kept under the same path may still have changed (a status, a size).
    int first = -1;
    // Neighbouring changes are told as one range. The loop runs one step past the last row to
    // close a range that reaches the end: with rows 3 and 4 of 5 changed, step 5 sends 3 to 4.
    for (qsizetype i = 0; i <= newSize; ++i) {
        const bool inRun = i >= head && i < head + come;
        const bool differs = i < newSize && !inRun && !(m_rows[i] == next[i]);
        if (differs) {
            m_rows[i] = next[i];
            if (first < 0)
                first = int(i);
        } else if (first >= 0) {
            Q_EMIT dataChanged(index(first), index(int(i) - 1));
            first = -1;
        }
    }
    // Without rows gone or come, the paths stand where they stood and the index still holds.
    if (gone > 0 || come > 0)
        reindex();
}

void FileRowsModel::reindex()
{
    m_rowOf.clear();
    m_rowOf.reserve(m_rows.size());
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        m_rowOf.insert(m_rows[i].entry.path, int(i));
}

void FileRowsModel::changedPaths(const QSet<QString> &paths)
{
    for (const QString &path : paths) {
        const int row = rowOf(path);
        // A path may have no row, as inside a closed folder; then there is nothing to repaint.
        if (row >= 0)
            Q_EMIT dataChanged(index(row), index(row));
    }
}

void FileRowsModel::showResults(const QStringList &results, int highlighted)
{
    if (m_results != results) {
        beginResetModel();
        m_results = results;
        m_highlighted = highlighted;
        // With the tree's rows and index emptied, rowOf() gives -1 for as long as results are
        // shown.
        m_revision.reset();
        m_rows.clear();
        m_rowOf.clear();
        endResetModel();
        return;
    }
    if (m_highlighted == highlighted)
        return;
    const int before = m_highlighted;
    m_highlighted = highlighted;
    // The old highlight and the new one are repainted; a number outside the list, such as -1, is
    // skipped.
    for (const int row : {before, highlighted}) {
        if (row >= 0 && row < m_results->size())
            Q_EMIT dataChanged(index(row), index(row));
    }
}

int FileRowsModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children, so a valid parent has no rows.
    if (parent.isValid())
        return 0;
    return int(m_results ? m_results->size() : m_rows.size());
}

QVariant FileRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    if (m_results) {
        const QString &path = m_results->at(row);
        switch (role) {
        // For "src/app/main.cpp" the name is "main.cpp" and the folder part "src/app".
        case Qt::DisplayRole: return path.section(u'/', -1);
        case Qt::ToolTipRole:
        case PathRole: return path;
        case FolderPartRole: return path.section(u'/', 0, -2);
        case SymbolRole: return FileBrowser::symbol(path);
        case MarkedRole: return row == m_highlighted;
        case ResultRole: return true;
        case DirectoryRole: return false;
        case DepthRole: return 0;
        // Status, loading and error have no value for a result, so the delegate finds nothing to
        // mark.
        default: return {};
        }
    }
    const FileEntry &e = m_rows[row].entry;
    switch (role) {
    case Qt::DisplayRole: return e.name;
    case Qt::ToolTipRole: {
        // A folder that could not be listed tells its error in place of the usual tip.
        const auto error = m_errors.constFind(e.path);
        return error != m_errors.cend() ? *error : FilesPaneModel::rowTip(e);
    }
    case PathRole: return e.path;
    case DirectoryRole: return e.directory;
    case DepthRole: return m_rows[row].depth;
    case ExpandedRole: return m_expanded.contains(e.path);
    case LoadingRole: return m_loading.contains(e.path);
    // The delegate tests isValid(), so having no error must be an invalid value, not an empty
    // string.
    case ErrorRole: return m_errors.contains(e.path) ? QVariant(m_errors.value(e.path)) : QVariant();
    case StatusRole: return e.status ? QVariant(*e.status) : QVariant();
    case IgnoredRole: return e.ignored.value_or(false);
    // Without a selection the comparison is false for every row.
    case MarkedRole: return m_selection == e.path;
    case SymbolRole: return e.directory ? QVariant() : QVariant(FileBrowser::symbol(e.name));
    case ResultRole: return false;
    default: return {};
    }
}

} // namespace kestrel
