/*
 * Tracks open windows by id and derives the policy from whether any remain.
 */
#include "desktop/state/activationpolicy.h"

namespace kestrel {

void ActivationPolicy::windowOpened(int id, const std::function<void()> &bringToFront)
{
    // Ids stay known after closing, so windowActivated can reopen them.
    m_known.insert(id);
    if (m_open.contains(id))
        return;
    // Recorded before the callback, so a nested report returns early.
    m_open.insert(id);
    m_policy = Policy::regular;
    if (bringToFront)
        bringToFront();
}

void ActivationPolicy::windowActivated(int id, const std::function<void()> &bringToFront)
{
    if (m_known.contains(id))
        windowOpened(id, bringToFront);
}

void ActivationPolicy::windowClosed(int id)
{
    if (!m_open.remove(id))
        return;
    if (m_open.isEmpty())
        m_policy = Policy::accessory;
}

} // namespace kestrel
