#pragma once

#include "kit/model/agentmodel.h"

#include <QList>
#include <QString>

#include <optional>

namespace kestrel {

// The menu that picks a scheduled task's model: "Mac's default", then the Mac's models, flat up
// to twelve and in provider submenus beyond.
namespace TaskModelMenu {

struct Entry {
    QString title;
    QString symbol;                  // "checkmark", "desktopcomputer" or none
    std::optional<AgentModel> model; // none for "Mac's default" and for a submenu
    QList<Entry> children;           // a provider's submenu
    bool isSubmenu() const { return !children.isEmpty(); }
};

inline constexpr int flatLimit = 12;

QList<Entry> entries(const QList<AgentModel> &models, const std::optional<AgentModel> &selected);
QString label(const std::optional<AgentModel> &selected);

} // namespace TaskModelMenu

} // namespace kestrel
