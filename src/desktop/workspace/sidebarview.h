#pragma once

#include "desktop/workspace/macpickermodel.h"
#include "desktop/workspace/sidebarmodel.h"

#include <QWidget>

#include <functional>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QToolButton;

namespace kestrel {

// The workspace sidebar: the search field and refresh button above one list of the places,
// the Mac picker and the project groups, all drawn from SidebarModel and MacPickerModel.
class SidebarView : public QWidget {
    Q_OBJECT
public:
    // One line of the list, as drawn.
    struct Line {
        enum class Type { row, heading, mac, pairMac };
        Type type = Type::row;
        SidebarModel::Row row{SidebarModel::RowKind::place};
        MacPickerModel::Row mac;
        QString heading;

        bool operator==(const Line &) const = default;
    };

    SidebarView(SidebarModel &model, std::function<void()> openDevices, QWidget *parent = nullptr);

    static constexpr int minimumWidth = 220;
    static constexpr int idealWidth = 260;
    static constexpr int maximumWidth = 340;

    QLineEdit *searchField() const { return m_search; }
    QListWidget *list() const { return m_list; }
    const QList<Line> &lines() const { return m_lines; }
    // Acts as a click on that line would.
    void activate(int index);

    QSize sizeHint() const override { return {idealWidth, 600}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void describe(QListWidgetItem *item, int index) const;
    void followSelection();
    void contextMenu(const QPoint &at);
    void rename(const Session &session);
    void addFolder();

    SidebarModel &m_model;
    MacPickerModel m_macs;
    std::function<void()> m_openDevices;
    QLineEdit *m_search;
    QToolButton *m_refresh;
    QListWidget *m_list;
    QList<Line> m_lines;
    bool m_rebuildQueued = false;
};

} // namespace kestrel
