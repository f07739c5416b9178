#pragma once

#include "desktop/style/designcolors.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLayout;
class QScrollArea;
class QVBoxLayout;

namespace kestrel {

// The frame of the workspace's management pages: a scrolling column, at most 720 wide and
// centred, on the panel colour. A page fills the column in rebuild(), which runs again when the
// appearance changes, so every colour is resolved afresh.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int columnWidth = 720;

    explicit SettingsPage(QWidget *parent = nullptr);

    bool dark() const;
    QColor color(const AdaptiveColor &color) const { return color.resolve(dark()); }

    // A label in one of the page's text styles; `scale` against the body font.
    QLabel *text(const QString &text, const AdaptiveColor &color, qreal scale = 1.0, QFont::Weight weight = QFont::Normal,
                 QWidget *parent = nullptr) const;
    // The page's title and paragraph, a refresh button (none without `refresh`) and the page's
    // main button.
    QPushButton *addHeader(const QString &title, const QString &intro, const QString &action,
                           std::function<void()> refresh);
    // The last failure, under the header.
    void addErrorLine(const QString &error, const AdaptiveColor &tint = DesignColors::textMuted);
    // The list's place while the first answer is awaited.
    void addProgress();
    // The list's place when it is empty.
    void addEmptyText(const QString &text);
    // A row's "…" button; the row fills its menu.
    QToolButton *actionsButton(const QString &accessibleName, QWidget *row) const;
    // A removal asks first: `confirmed` or `dismissed` runs once, whichever way the box closes.
    static QMessageBox *confirm(QWidget *parent, const QString &title, const QString &message, const QString &action,
                                std::function<void()> confirmed, std::function<void()> dismissed);

protected:
    QVBoxLayout *column() const { return m_column; }
    // Empties the column and fills it again from the model.
    void rebuildNow();
    virtual void rebuild() = 0;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Where the keyboard was when the rows were built afresh: the names of the widget and its
    // named ancestors, and a field's cursor.
    struct FocusPlace {
        QStringList names;
        int cursor = -1;
        bool queued = false;
        int waits = 0;
    };
    void refocus();
    // After a sheet of the page closed: the keyboard goes to the control that opened it, found
    // again if the rows were built afresh meanwhile, else to the page's first control.
    void returnFromSheet();
    QWidget *firstControl() const;

    QScrollArea *m_scroll;
    QWidget *m_content;
    QVBoxLayout *m_column;
    bool m_rebuilding = false;
    std::optional<FocusPlace> m_focusPlace;
    // The place of the control that opened the sheets now shown (empty: none of the page's).
    std::optional<QStringList> m_opener;
    int m_openerWaits = 0;
};

// A rounded card on the secondary background.
class Card : public QFrame {
public:
    explicit Card(QWidget *parent = nullptr) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A small filled circle: a row's status.
class StatusDot : public QWidget {
public:
    StatusDot(QColor color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// An on/off switch drawn in the workspace's colours, so it reads alike in both appearances.
class Switch : public QAbstractButton {
public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Empties a layout and every layout inside it; the widgets go once the event loop turns.
void clearLayout(QLayout *layout);

// A one-pixel line in the hairline colour, indented from the leading edge.
QWidget *hairline(QWidget *parent, int indent, QColor color);

} // namespace kestrel
