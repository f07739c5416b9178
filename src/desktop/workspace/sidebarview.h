#pragma once

#include "desktop/style/motion.h"
#include "desktop/workspace/macpickermodel.h"
#include "desktop/workspace/sidebarmodel.h"

#include <QHash>
#include <QTimer>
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
        // A row of a group that is folding away: drawn while it shrinks, no longer clickable.
        bool leaving = false;

        bool operator==(const Line &) const = default;
    };

    SidebarView(SidebarModel &model, std::function<void()> openDevices, QWidget *parent = nullptr);

    static constexpr int minimumWidth = 220;
    static constexpr int idealWidth = 260;
    static constexpr int maximumWidth = 340;

    QLineEdit *searchField() const { return m_search; }
    QListWidget *list() const { return m_list; }
    const QList<Line> &lines() const { return m_lines; }
    // How wide a notice's text may run before it wraps.
    int noticeWidth() const;
    // Acts as a click on that line would.
    void activate(int index);

    // Expanding, collapsing and showing more slide the group's rows in or out and turn its chevron.
    // How far the line at `index` is shown (0…1), and a group's chevron in degrees (90 points down).
    double shownPart(int index) const;
    double chevronAngle(const QString &projectID) const;
    // The clock the animations run on.
    void setClock(Motion::Clock clock) { m_clock = std::move(clock); }

    QSize sizeHint() const override { return {idealWidth, 600}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    // The list's keys: arrows move between the rows that do something, Return opens one, the
    // Menu key and Shift+F10 open its menu.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    // Starts the group's rows sliding towards `lines`, keeping the rows that leave in place meanwhile.
    void animateGroup(const QString &projectID, QList<Line> &lines, double now);
    // After the lines were made afresh the keyboard stays on the line it was on, found by what it
    // is (rows above it may have come or gone), or on the nearest line that stayed.
    // `before`: what each line was, `focused` the one the keyboard was on.
    void keepCurrent(const QStringList &before, int focused);
    void step();
    void describe(QListWidgetItem *item, int index) const;
    void followSelection();
    void moveCurrent(int step);
    void contextMenu(const QPoint &at);
    void showMenu(int index, const QPoint &globalAt);
    void askToDelete(const Session &session);
    void rename(const Session &session);
    void addFolder();

    SidebarModel &m_model;
    MacPickerModel m_macs;
    std::function<void()> m_openDevices;
    QLineEdit *m_search;
    QToolButton *m_refresh;
    QListWidget *m_list = nullptr;
    QList<Line> m_lines;
    bool m_rebuildQueued = false;
    // The group the user just expanded, collapsed or showed more of: the next rebuild animates it.
    std::optional<QString> m_animateGroup;
    Motion::Clock m_clock = Motion::steadySeconds;
    QHash<QString, Transition> m_reveal;  // by line key, only while a line slides
    QHash<QString, Transition> m_chevrons; // by project id
    QTimer m_motion;
};

} // namespace kestrel
