#pragma once

#include "kit/core/date.h"
#include "kit/model/project.h"
#include "kit/model/session.h"

#include <QList>
#include <QStringView>

#include <optional>

namespace kestrel {

// One sidebar group: a project (sent by the Mac, or made up for a session folder no
// project covers) and the sessions that work in its folder.
struct ProjectGroup {
    Project project;
    QList<Session> sessions;
    bool synthesized = false;

    const QString &id() const { return project.id; }
    // The newest session date; the distant past when no session carries one; nothing
    // when there are no sessions.
    std::optional<Date> latest() const;

    bool operator==(const ProjectGroup &) const = default;
};

size_t qHash(const ProjectGroup &group, size_t seed = 0) noexcept;

namespace ProjectGrouping {

// Stands in for "long ago" when sessions carry no dates: before any real date.
inline constexpr Date distantPast{-63114076800.0}; // 0001-01-01 00:00:00 UTC

inline constexpr QLatin1StringView elsewhereID{"sessions-elsewhere"};

// Sessions under their projects, filtered by the sidebar's search text and ordered:
// the scratch project first, then by latest activity, newest first.
QList<ProjectGroup> group(const QList<Project> &projects, const QList<Session> &sessions, QStringView search);
// The same in two steps: every group, ordered; then those the search keeps, in that order. A
// caller whose lists did not change keeps the first and redoes only the second.
QList<ProjectGroup> group(const QList<Project> &projects, const QList<Session> &sessions);
QList<ProjectGroup> matching(QList<ProjectGroup> groups, QStringView search);

// The group to open by default: the most recently active one that has sessions.
std::optional<ProjectGroup> mostRecent(const QList<ProjectGroup> &groups);

} // namespace ProjectGrouping

} // namespace kestrel
