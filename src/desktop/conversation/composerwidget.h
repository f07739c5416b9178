#pragma once

#include "desktop/conversation/composermodel.h"

#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QToolButton;

namespace kestrel {

class PromptField;

// The prompt panel: binds a ComposerModel to the attachment chips, the prompt field, the
// add-files button, the model, agent and Tools menus and the round send button.
class ComposerWidget : public QWidget {
    Q_OBJECT
public:
    explicit ComposerWidget(ComposerModel &model, QWidget *parent = nullptr);

    QPlainTextEdit *field() const;
    // Ctrl+Return and Ctrl+. work wherever the keyboard is inside `scope` (the whole pane), not
    // only in the prompt field.
    void setShortcutScope(QWidget *scope);
    // Gives the prompt field the keyboard, where there is somewhere to write.
    void focusField();

    // For pictures and tests: the menus as they would pop up.
    QMenu *modelMenu() const { return m_modelMenu; }
    QMenu *agentMenu() const { return m_agentMenu; }
    QMenu *toolsMenu() const { return m_toolsMenu; }
    QLabel *notice() const { return m_notice; }

Q_SIGNALS:
    // Escape in the field: the keyboard goes back to the conversation.
    void leaveRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void refresh();
    void rebuildChips();
    // Draws the panel's motion as the model reads it now: the send button's colours, the strip's height.
    void applyMotion();

    ComposerModel &m_model;
    PromptField *m_field = nullptr;
    QLabel *m_notice = nullptr;
    QWidget *m_strip = nullptr;
    QWidget *m_stripScroller = nullptr;
    QHBoxLayout *m_chips = nullptr;
    QToolButton *m_add = nullptr;
    QToolButton *m_modelButton = nullptr;
    QToolButton *m_agentButton = nullptr;
    QToolButton *m_toolsButton = nullptr;
    QToolButton *m_send = nullptr;
    QMenu *m_modelMenu = nullptr;
    QMenu *m_agentMenu = nullptr;
    QMenu *m_toolsMenu = nullptr;
    QTimer m_motion;
    QList<QPointer<QShortcut>> m_shortcuts; // owned by their scope
};

} // namespace kestrel
