#pragma once

#include "kit/model/turnpart.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace kestrel {

// Opens a child session's conversation on a page of its own.
struct SubagentRoute {
    QString session;
    QString project;
    QString title;
    std::optional<QString> agent;

    bool operator==(const SubagentRoute &) const = default;
};

size_t qHash(const SubagentRoute &route, size_t seed = 0) noexcept;

// The card of one subagent run in the transcript.
namespace SubagentCard {

inline const QString backgroundBadge = QStringLiteral("Background");
inline const QString opensHint = QStringLiteral("Opens the subagent's conversation");
inline const QString askNote = QStringLiteral("Asked by a subagent");

// "Explore subagent" from "explore"; "Subagent" without a name.
QString agentTitle(const std::optional<QString> &agent);
// Still working, in front or in the background.
bool isRunning(const TurnPart &part);

enum class Status { running, failed, done };
Status status(const TurnPart &part);

// Where the card leads: only once the child session and the project are known.
std::optional<SubagentRoute> route(const TurnPart &part, const std::optional<QString> &project);

} // namespace SubagentCard

} // namespace kestrel
