#pragma once

#include <QSet>

#include <functional>

namespace kestrel {

// Whether the application shows as a regular one (taskbar entry, application menu) or only in
// the tray: regular while a reported window is open. Only the Workspace window reports. Linux
// desktops show a taskbar entry per window by themselves, so the policy is only kept here; what
// remains to do is bringing a newly opened window to the front.
class ActivationPolicy {
public:
    enum class Policy { accessory, regular };

    // A reported window opened or became active again. The first report of an open window
    // brings it to the front; later ones change nothing.
    void windowOpened(int id, const std::function<void()> &bringToFront);
    // A known window became active: it counts as open again.
    void windowActivated(int id, const std::function<void()> &bringToFront);
    void windowClosed(int id);

    Policy policy() const { return m_policy; }
    bool isOpen(int id) const { return m_open.contains(id); }

private:
    QSet<int> m_open;
    QSet<int> m_known;
    Policy m_policy = Policy::accessory;
};

} // namespace kestrel
