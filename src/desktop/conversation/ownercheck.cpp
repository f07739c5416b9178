#include "desktop/conversation/ownercheck.h"

#include "kit/core/settings.h"

namespace kestrel {

SettingOwnerCheck::SettingOwnerCheck(Settings &settings, std::unique_ptr<OwnerCheck> ask)
    : m_settings(settings), m_ask(std::move(ask))
{
}

bool SettingOwnerCheck::enabled(const Settings &settings)
{
    return settings.boolean(key).value_or(true);
}

QCoro::Task<bool> SettingOwnerCheck::confirm(QString reason)
{
    // Read at every approval, so turning the check on takes effect at once.
    if (!enabled(m_settings))
        co_return true;
    // Without anyone to ask, nothing passes.
    if (!m_ask)
        co_return false;
    co_return co_await m_ask->confirm(std::move(reason));
}

} // namespace kestrel
