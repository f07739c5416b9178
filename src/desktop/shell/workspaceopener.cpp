/*
 * Calls the installed function at once, or remembers a single pending request, however many came,
 * until one is installed.
 */
#include "desktop/shell/workspaceopener.h"

namespace kestrel {

void WorkspaceOpener::install(std::function<void()> open)
{
    m_open = std::move(open);
    // An empty function leaves the request pending.
    if (m_pending && m_open) {
        m_pending = false;
        m_open();
    }
}

void WorkspaceOpener::request()
{
    if (m_open)
        m_open();
    else
        m_pending = true;
}

void WorkspaceOpener::launched(bool loginItem)
{
    if (!loginItem)
        request();
}

} // namespace kestrel
