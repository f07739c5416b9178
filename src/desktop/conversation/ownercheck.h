#pragma once

#include "desktop/state/turncontroller.h"

#include <memory>

namespace kestrel {

class Settings;

// The owner's choice whether approvals ask first. On unless the setting says otherwise: an
// approval lets the agent run commands on this computer, and the window may be open for
// anyone at it; no system authentication agent is asked here, so the check is Kestrel's own.
class SettingOwnerCheck final : public OwnerCheck {
public:
    static inline const QString key = QStringLiteral("AskOwnerBeforeApproval");

    SettingOwnerCheck(Settings &settings, std::unique_ptr<OwnerCheck> ask);
    QCoro::Task<bool> confirm(QString reason) override;

    static bool enabled(const Settings &settings);

private:
    Settings &m_settings;
    std::unique_ptr<OwnerCheck> m_ask;
};

} // namespace kestrel
