#pragma once

#include <QMainWindow>

#include <functional>

namespace kestrel {

class ActivationPolicy;
class WorkspaceBus;

// The Workspace window as far as the shell needs one: its title, size, menus and shortcuts,
// and the wordmark on an empty page. Projects, sessions and the conversation come later.
class WorkspaceWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> restartOpenCode;
        std::function<void()> quit;
    };

    WorkspaceWindow(WorkspaceBus &bus, ActivationPolicy &policy, Actions actions, QWidget *parent = nullptr);

    static constexpr QSize defaultSize{1200, 800};

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildMenus();
    void bringToFront();

    WorkspaceBus &m_bus;
    ActivationPolicy &m_policy;
    Actions m_actions;
};

} // namespace kestrel
