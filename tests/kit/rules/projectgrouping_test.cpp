/*
 * Fixes how sessions are sorted into project groups for display. Sessions join a project whose
 * folder is exactly theirs; the rest get made-up groups, either for their folder or one shared
 * group when they have no folder. The tests then cover the order of groups, the effect of a search
 * text, and the dates by which a group counts as most recent. A group without sessions has no date
 * at all, which is different from one whose sessions carry none.
 */
#include "kit/rules/projectgrouping.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

Project project(const char *id, const char *worktree, std::optional<QString> name = std::nullopt)
{
    Project p{QString::fromUtf8(id), QString::fromUtf8(worktree)};
    p.name = std::move(name);
    return p;
}

// A directory may be absent or empty, and the date stays unset unless it is given; the tests below
// use these differences.
Session session(const char *id, std::optional<QString> directory, std::optional<double> updated = std::nullopt)
{
    Session s{QString::fromUtf8(id)};
    s.directory = std::move(directory);
    if (updated)
        s.updated = Date{*updated};
    return s;
}

QStringList ids(const QList<ProjectGroup> &groups)
{
    QStringList out;
    for (const ProjectGroup &g : groups) {
        QStringList sessions;
        for (const Session &s : g.sessions)
            sessions.append(s.id);
        out.append(g.id() + (g.synthesized ? QStringLiteral("*") : QString()) + u'[' + sessions.join(u',') + u']');
    }
    return out;
}

TEST(ProjectGrouping, GroupsSessionsUnderTheirFoldersExactly)
{
    Project chats = project("chats", "/chats", QStringLiteral("Chats"));
    chats.scratch = true;
    const QList<Project> projects{project("app", "/Users/a/app"), project("idle", "/Users/a/idle"), chats,
                                  project("app-again", "/Users/a/app")};
    // Folders are compared as plain text, so the trailing slash in s2 and the capital in s4 each
    // lead to a group of their own. An absent and an empty directory, s3 and s5, share one group.
    // Within a group sessions keep their input order and aren't sorted by date: s1 with 10 stays
    // before s6 with 20. Of two projects with the same folder, the first takes the sessions.
    const QList<Session> sessions{
        session("s1", QStringLiteral("/Users/a/app"), 10), session("s2", QStringLiteral("/Users/a/app/"), 30),
        session("s3", std::nullopt), session("s4", QStringLiteral("/Users/a/App"), 5),
        session("s5", QString()), session("s6", QStringLiteral("/Users/a/app"), 20),
        session("s7", QStringLiteral("/Users/a/app/"), 1),
    };
    const QList<ProjectGroup> groups = ProjectGrouping::group(projects, sessions, QString());
    // Scratch first even without sessions; then newest activity; then dateless sessions
    // (distant past) and finally session-less projects, each in input order.
    EXPECT_EQ(ids(groups), (QStringList{
                               QStringLiteral("chats[]"),
                               QStringLiteral("/Users/a/app/*[s2,s7]"),
                               QStringLiteral("app[s1,s6]"),
                               QStringLiteral("/Users/a/App*[s4]"),
                               QStringLiteral("sessions-elsewhere*[s3,s5]"),
                               QStringLiteral("idle[]"),
                               QStringLiteral("app-again[]"),
                           }));

    // The indexes below rely on the order asserted above. A made-up group uses the folder text,
    // slash included, as both id and folder of its project.
    const ProjectGroup &madeUp = groups[1];
    EXPECT_EQ(madeUp.project, (Project{QStringLiteral("/Users/a/app/"), QStringLiteral("/Users/a/app/")}));
    const ProjectGroup &elsewhere = groups[4];
    Project expectedElsewhere{QStringLiteral("sessions-elsewhere"), QString()};
    expectedElsewhere.name = QStringLiteral("Elsewhere");
    EXPECT_EQ(elsewhere.project, expectedElsewhere);
    EXPECT_TRUE(elsewhere.synthesized);
    EXPECT_FALSE(groups[2].synthesized);
}

TEST(ProjectGrouping, SearchDropsOnlySessionlessProjectsWhoseNameMisses)
{
    const QList<Project> projects{project("p1", "/code/MyAPI"), project("p2", "/code/web", QStringLiteral("Website")),
                                  project("p3", "/code/busy"), project("p4", "/code/caf\u00E9/"),
                                  project("p5", "/code/cafe\u0301s")};
    const QList<Session> sessions{session("s1", QStringLiteral("/code/busy"), 1)};
    struct Case {
        QString search;
        QStringList expected;
    };
    // p3 appears in every row because it has a session, although its name may not match. The name
    // is the given one or else the last part of the folder, so "SITE" finds p2 through "Website",
    // and p4 is "café" despite its trailing slash. Letters compare without case, and composed and
    // decomposed "é" are equal, so "café" also finds p5.
    const Case cases[] = {
        {QString(), {QStringLiteral("p3[s1]"), QStringLiteral("p1[]"), QStringLiteral("p2[]"), QStringLiteral("p4[]"), QStringLiteral("p5[]")}},
        {QStringLiteral(" \t "), {QStringLiteral("p3[s1]"), QStringLiteral("p1[]"), QStringLiteral("p2[]"), QStringLiteral("p4[]"), QStringLiteral("p5[]")}},
        {QStringLiteral("  api\t"), {QStringLiteral("p3[s1]"), QStringLiteral("p1[]")}},
        {QStringLiteral("SITE"), {QStringLiteral("p3[s1]"), QStringLiteral("p2[]")}},
        {QStringLiteral("code"), {QStringLiteral("p3[s1]")}}, // the display name, not the folder, is searched
        {QStringLiteral("zzz"), {QStringLiteral("p3[s1]")}},
        {QStringLiteral("caf\u00E9"), {QStringLiteral("p3[s1]"), QStringLiteral("p4[]"), QStringLiteral("p5[]")}},
        {QStringLiteral("cafe"), {QStringLiteral("p3[s1]")}}, // "e" is not a whole character of "é"
        {QStringLiteral("\napi"), {QStringLiteral("p3[s1]")}}, // only spaces and tabs are trimmed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        EXPECT_EQ(ids(ProjectGrouping::group(projects, sessions, c.search)), c.expected);
    }
}

TEST(ProjectGrouping, LatestAndMostRecent)
{
    const ProjectGroup empty{project("e", "/e"), {}, false};
    const ProjectGroup undated{project("u", "/u"), {session("s1", QStringLiteral("/u"))}, false};
    const ProjectGroup older{project("o", "/o"), {session("s2", QStringLiteral("/o"), 5), session("s3", QStringLiteral("/o"))}, false};
    const ProjectGroup newer{project("n", "/n"), {session("s4", QStringLiteral("/n"), 9)}, false};
    const ProjectGroup tie{project("t", "/t"), {session("s5", QStringLiteral("/t"), 9)}, false};

    EXPECT_EQ(empty.latest(), std::nullopt);
    // A session without a date counts as the distant past, so this group still has a latest date
    // and ranks above an empty one.
    EXPECT_EQ(undated.latest(), ProjectGrouping::distantPast);
    EXPECT_EQ(older.latest(), Date{5});

    struct Case {
        const char *name;
        QList<ProjectGroup> groups;
        std::optional<QString> expected;
    };
    // Only a strictly later date replaces the current best, so with 9 against 9 the first group in
    // the list stays. Groups without a date are passed over, and a list of nothing else gives no
    // result.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only empty groups", {empty, empty}, std::nullopt},
        {"newest wins", {undated, older, newer, empty}, QStringLiteral("n")},
        {"tie goes to the earlier", {tie, newer}, QStringLiteral("t")},
        {"undated still counts", {empty, undated}, QStringLiteral("u")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ProjectGrouping::mostRecent(c.groups);
        EXPECT_EQ(got ? std::optional<QString>(got->id()) : std::nullopt, c.expected);
    }
}

} // namespace
} // namespace kestrel
