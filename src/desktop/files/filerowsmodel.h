#pragma once

#include "desktop/state/filebrowser.h"

#include <QAbstractListModel>
#include <QHash>
#include <QSet>

#include <optional>

namespace kestrel {

// The Files tab's list as a model: the tree's rows, or the quick-open results while a query is
// typed. It follows the browser by telling its view only which rows came, went or changed:
// a new selection repaints two rows, a folder opened inserts its entries, and nothing is
// rebuilt while the tree itself stays as it was. Main thread only.
class FileRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles {
        PathRole = Qt::UserRole + 1,
        DirectoryRole,
        DepthRole,
        ExpandedRole,
        LoadingRole,
        ErrorRole, // the folder's listing error, or none
        StatusRole, // the repository's word, or none
        IgnoredRole,
        MarkedRole, // the selected tree row, or the highlighted result
        SymbolRole, // FileBrowser::symbol of a file; none for a folder
        FolderPartRole, // a result's folder, empty for a file in the root
        ResultRole, // true for a search result
    };

    explicit FileRowsModel(const FileBrowser &browser, QObject *parent = nullptr);

    // The tree as the browser now has it.
    void showTree();
    // The given results, `highlighted` marked.
    void showResults(const QStringList &results, int highlighted);
    bool showsResults() const { return m_results.has_value(); }
    // The row of a path in the tree, or -1.
    int rowOf(const QString &path) const { return m_rowOf.value(path, -1); }
    const FileBrowser::Row *treeRow(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    void takeRows(QList<FileBrowser::Row> next);
    void changedPaths(const QSet<QString> &paths);
    void reindex();

    const FileBrowser &m_browser;
    QList<FileBrowser::Row> m_rows;
    QHash<QString, int> m_rowOf;
    std::optional<quint64> m_revision;
    // What the rows' looks were last drawn from.
    std::optional<QString> m_selection;
    QSet<QString> m_expanded;
    QSet<QString> m_loading;
    QHash<QString, QString> m_errors;
    std::optional<QStringList> m_results;
    int m_highlighted = 0;
};

} // namespace kestrel
