#pragma once

#include <QString>

#include <optional>

namespace kestrel {

// The inspector's tabs, in tab-bar order; their texts are what the menu commands post and the
// window stores.
enum class InspectorTab { changes, plan, approvals, files };

inline QString text(InspectorTab tab)
{
    switch (tab) {
    case InspectorTab::changes: return QStringLiteral("changes");
    case InspectorTab::plan: return QStringLiteral("plan");
    case InspectorTab::approvals: return QStringLiteral("approvals");
    case InspectorTab::files: return QStringLiteral("files");
    }
    return QStringLiteral("changes");
}

// Exactly one of the four texts, letter case included; anything else is no tab.
inline std::optional<InspectorTab> inspectorTab(const QString &text)
{
    for (InspectorTab tab : {InspectorTab::changes, InspectorTab::plan, InspectorTab::approvals, InspectorTab::files}) {
        if (kestrel::text(tab) == text)
            return tab;
    }
    return std::nullopt;
}

} // namespace kestrel
