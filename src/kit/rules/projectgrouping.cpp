#include "kit/rules/projectgrouping.h"

#include "kit/core/graphemes.h"
#include "kit/core/recordhash.h"

#include <QHash>

#include <algorithm>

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
    seed = hashing::hashValue(group.project, seed);
    seed = hashing::hashValue(group.sessions, seed);
    return hashing::hashValue(group.synthesized, seed);
}

namespace ProjectGrouping {

namespace {

Project madeUpProject(const QString &folder)
{
    if (folder.isEmpty()) {
        Project elsewhere{QString(elsewhereID), QString()};
        elsewhere.name = QStringLiteral("Elsewhere");
        return elsewhere;
    }
    return Project{folder, folder};
}

QString trimmedSpacesAndTabs(QStringView text)
{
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
    // The folder is compared exactly as sent: a trailing "/" or another letter case is
    // another folder, and gets a group of its own rather than a guess.
    QHash<QString, QList<Session>> buckets;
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
    for (const Project &project : projects)
        groups.append(ProjectGroup{project, buckets.take(project.worktree), false});
    for (const QString &key : firstSeen) {
        if (buckets.contains(key))
            groups.append(ProjectGroup{madeUpProject(key), buckets.take(key), true});
    }

    const QString wanted = trimmedSpacesAndTabs(search).toLower();
    if (!wanted.isEmpty()) {
        groups.removeIf([&](const ProjectGroup &g) {
            return g.sessions.isEmpty() && !containsCharacters(g.project.displayName().toLower(), wanted);
        });
    }

    std::stable_sort(groups.begin(), groups.end(), [](const ProjectGroup &a, const ProjectGroup &b) {
        const bool aScratch = a.project.scratch.value_or(false);
        const bool bScratch = b.project.scratch.value_or(false);
        if (aScratch != bScratch)
            return aScratch;
        const auto aLatest = a.latest();
        const auto bLatest = b.latest();
        if (aLatest.has_value() != bLatest.has_value())
            return aLatest.has_value();
        return aLatest && *aLatest > *bLatest;
    });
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
