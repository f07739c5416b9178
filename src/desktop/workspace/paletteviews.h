#pragma once

#include "desktop/workspace/palettemodels.h"

#include <QWidget>

class QLineEdit;
class QListWidget;
class QLabel;

namespace kestrel {

// The Command-K palette over the whole window: a dimmed backdrop that closes it when clicked,
// and in front the search field and entry list of a CommandKPaletteModel.
class CommandKPaletteView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 560;
    static constexpr int topPadding = 80;
    static constexpr int listHeight = 320;

    CommandKPaletteView(CommandKPaletteModel &model, QWidget *parent);

    QLineEdit *field() const { return m_field; }
    QListWidget *list() const { return m_list; }
    // "No matches", shown in place of an empty list.
    QLabel *emptyNote() const { return m_empty; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void place();

    CommandKPaletteModel &m_model;
    QWidget *m_panel;
    QLineEdit *m_field;
    QListWidget *m_list;
    QLabel *m_empty;
};

// The slash-command suggestions above the composer; a click picks a command.
class SlashPaletteView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxListHeight = 220;

    explicit SlashPaletteView(QWidget *parent = nullptr);

    void setCommands(const QList<AgentCommand> &commands);
    const QList<AgentCommand> &commands() const { return m_commands; }

Q_SIGNALS:
    void picked(const AgentCommand &command);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<AgentCommand> m_commands;
    QListWidget *m_list;
    QLabel *m_empty;
};

} // namespace kestrel
