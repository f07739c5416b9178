#pragma once

#include <functional>

namespace kestrel {

// Opens the Workspace window. A request made before the shell has installed its way of opening
// it is kept and honoured at installation. Main thread only.
class WorkspaceOpener {
public:
    // Honours a request that came first.
    void install(std::function<void()> open);
    void request();
    bool pending() const { return m_pending; }

    // At launch: the window opens unless the session started Kestrel at login, which leaves it
    // to the tray.
    void launched(bool loginItem);

private:
    std::function<void()> m_open;
    bool m_pending = false;
};

} // namespace kestrel
