/*
 * Sorts sessions into groups by the folder they work in, gives leftover folders a made-up project,
 * then orders the groups and filters them by search text. Grouping and searching are separate
 * passes: the three-argument group() runs both, while matching() can be rerun alone on an earlier
 * result. Filtering only removes groups, so the order settled before it survives. mostRecent()
 * does not rely on that order and compares the dates itself.
 */
#include "kit/rules/projectgrouping.h"

#include "kit/core/graphemes.h"
#include "kit/core/recordhash.h"

#include <QHash>

#include <algorithm>
#include <vector>

namespace kestrel {

std::optional<Date> ProjectGroup::latest() const
{
    if (sessions.isEmpty())
        return std::nullopt;
    Date newest = ProjectGrouping::distantPast;
    for (const Session &session : sessions) {
        if (session.updated && *session.updated > newest)
            newest = *session.updated;
    }
    return newest;
}

size_t qHash(const ProjectGroup &group, size_t seed) noexcept
{
    // Each result seeds the next hash. Only fields that operator== compares may enter here, since
    // equal groups must hash alike.
    seed = hashing::hashValue(group.project, seed);
    seed = hashing::hashValue(group.sessions, seed);
    return hashing::hashValue(group.synthesized, seed);
}

namespace ProjectGrouping {

namespace {

Project madeUpProject(const QString &folder)
{
    // Sessions with no directory and sessions with an empty one arrive under the same empty key,
    // so both land in this one group.
    if (folder.isEmpty()) {
        Project elsewhere{QString(elsewhereID), QString()};
        elsewhere.name = QStringLiteral("Elsewhere");
        return elsewhere;
    }
    return Project{folder, folder};
}

QString trimmedSpacesAndTabs(QStringView text)
{
    // Text made only of blanks ends with begin equal to end and gives an empty string, which
    // matching() takes as no search.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.sliced(begin, end - begin).toString();
}

// Substring search by whole characters: "e" is not found inside "é", whichever way
// either is composed.
bool containsCharacters(const QString &text, const QString &part)
{
    const QString haystack = text.normalized(QString::NormalizationForm_C);
    const QString needle = part.normalized(QString::NormalizationForm_C);
    QList<qsizetype> boundaries{0};
    for (const QStringView character : graphemeSplit(haystack))
        boundaries.append(character.data() - haystack.data() + character.size());
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
        if (boundaries.contains(at) && boundaries.contains(at + needle.size()))
            return true;
    }
    return false;
}

} // namespace

QList<ProjectGroup> group(const QList<Project> &projects, const QList<Session> &sessions, QStringView search)
{
    return matching(group(projects, sessions), search);
}

QList<ProjectGroup> group(const QList<Project> &projects, const QList<Session> &sessions)
{
    // The folder is compared exactly as sent: a trailing "/" or another letter case is
    // another folder, and gets a group of its own rather than a guess.
    QHash<QString, QList<Session>> buckets;
    // QHash iterates in no fixed order; this list keeps the leftover folders in the order their
    // sessions came.
    QStringList firstSeen;
    for (const Session &session : sessions) {
        const QString key = session.directory.value_or(QString());
        auto bucket = buckets.find(key);
        if (bucket == buckets.end()) {
            bucket = buckets.insert(key, {});
            firstSeen.append(key);
        }
        bucket->append(session);
    }

    QList<ProjectGroup> groups;
    groups.reserve(projects.size() + firstSeen.size());
    // take() empties the bucket, so if two projects share a worktree the first gets the sessions,
    // and what remains afterwards belongs to no project.
    for (const Project &project : projects)
        groups.append(ProjectGroup{project, buckets.take(project.worktree), false});
    for (const QString &key : firstSeen) {
        if (buckets.contains(key))
            groups.append(ProjectGroup{madeUpProject(key), buckets.take(key), true});
    }

    // Each group's latest date once, not once per comparison.
    struct Key {
        bool scratch;
        std::optional<Date> latest;
        qsizetype at;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(groups.size()));
    for (qsizetype i = 0; i < groups.size(); ++i)
        keys.push_back({groups[i].project.scratch.value_or(false), groups[i].latest(), i});
    // Groups without sessions have no date and go last, below those whose sessions are merely
    // undated, which carry distantPast. Ties keep the order built above: projects as given, then
    // leftover folders.
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        if (a.scratch != b.scratch)
            return a.scratch;
        if (a.latest.has_value() != b.latest.has_value())
            return a.latest.has_value();
        return a.latest && *a.latest > *b.latest;
    });
    QList<ProjectGroup> ordered;
    ordered.reserve(groups.size());
    for (const Key &key : keys)
        ordered.append(std::move(groups[key.at]));
    return ordered;
}

QList<ProjectGroup> matching(QList<ProjectGroup> groups, QStringView search)
{
    const QString wanted = trimmedSpacesAndTabs(search).toLower();
    if (!wanted.isEmpty()) {
        // A group with sessions stays whatever its name; the text is tested only against the names
        // of empty groups.
        groups.removeIf([&](const ProjectGroup &g) {
            return g.sessions.isEmpty() && !containsCharacters(g.project.displayName().toLower(), wanted);
        });
    }
    return groups;
}

std::optional<ProjectGroup> mostRecent(const QList<ProjectGroup> &groups)
{
    const ProjectGroup *best = nullptr;
    Date bestDate = distantPast;
    for (const ProjectGroup &g : groups) {
        if (g.sessions.isEmpty())
            continue;
        const Date latest = g.latest().value_or(distantPast);
        // The null check lets a group with only undated sessions win, as distantPast is not later
        // than itself. On equal dates the earlier group stays.
        if (!best || latest > bestDate) {
            best = &g;
            bestDate = latest;
        }
    }
    if (!best)
        return std::nullopt;
    return *best;
}

} // namespace ProjectGrouping

} // namespace kestrel
