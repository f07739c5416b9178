/*
 * Checks the records for projects, sessions and server capabilities: which keys they require, how
 * absent optional fields behave, and what Project derives from its fields. An absent field is a
 * third state beside true and false, or beside an empty text, and it must survive reading,
 * writing, equality and hashing.
 */
#include "kit/model/capabilities.h"
#include "kit/model/project.h"
#include "kit/model/session.h"
#include "recordtest.h"

#include <QSet>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;
using test::encoded;
using test::objectOf;

TEST(Project, ReadsStrictly)
{
    for (const char *text : {
             R"({"id":"p"})",                                 // worktree is required
             R"({"worktree":"/a"})",                          // so is id
             R"({"id":"p","worktree":"/a","known":"yes"})",   // a present optional of the wrong type
             R"({"id":"p","worktree":"/a","updated":"0"})",   // dates are numbers
             R"({"id":"p","worktree":"/a","scratch":1})",     // booleans are never numbers
         }) {
        test::expectUnreadable<Project>(text);
    }
    for (const char *text : {
             R"({"id":"p","worktree":"/a"})",
             R"({"id":"chats","worktree":"/c","name":"Chats","known":true,"scratch":true})",
             R"({"id":"folder:/a","worktree":"/a","known":false,"added":true,"updated":12.5})",
         }) {
        test::expectRoundTrip<Project>(text);
    }
}

// Null for an optional field is the same as leaving the key out, and neither the null nor the
// unknown key is written back.
TEST(Project, NullReadsAsAbsentAndUnknownKeysAreIgnored)
{
    const Project p = decoded<Project>(R"({"id":"p","worktree":"/a","known":null,"colour":"red"})");
    EXPECT_EQ(p, (Project{.id = u"p"_s, .worktree = u"/a"_s}));
    EXPECT_EQ(encoded(p), objectOf(R"({"id":"p","worktree":"/a"})"));
}

// Zero is a real date and not a sign for "no date". It counts from 2001 in UTC, where the Unix
// epoch would give 1970.
TEST(Project, UpdatedZeroIsTheStartOf2001)
{
    const Project p = decoded<Project>(R"({"id":"p","worktree":"/a","updated":0})");
    // This has to be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(p.updated);
    EXPECT_EQ(p.updated->toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
}

// A name that is present wins, even when empty. Otherwise the last non-empty component of the
// worktree is used, so "/Users/me/code/app/" gives "app". If there is none, as with "/" or "//",
// the worktree is returned unchanged.
TEST(Project, DisplayName)
{
    struct Case {
        std::optional<QString> name;
        QString worktree;
        QString expected;
    } cases[] = {
        {u"App"_s, u"/Users/me/code/app"_s, u"App"_s},
        {QString(), u"/Users/me/code/app"_s, QString()}, // an empty name is still the name
        {std::nullopt, u"/Users/me/code/app/"_s, u"app"_s},
        {std::nullopt, u"/Users/me//code"_s, u"code"_s},
        {std::nullopt, u"/"_s, u"/"_s},
        {std::nullopt, u"//"_s, u"//"_s},
        {std::nullopt, QString(), QString()},
        {std::nullopt, u"relative"_s, u"relative"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.worktree.toStdString());
        const Project p{.id = u"x"_s, .worktree = c.worktree, .name = c.name};
        EXPECT_EQ(p.displayName(), c.expected);
    }
}

TEST(Project, AbsentDiffersFromFalseInEqualityAndHash)
{
    const Project chats{.id = u"chats"_s, .worktree = u"/c"_s, .known = true, .scratch = true};
    Project same = chats;
    Project unscratched = chats;
    unscratched.scratch = false;
    Project noScratch = chats;
    noScratch.scratch = std::nullopt;

    EXPECT_EQ(chats, same);
    EXPECT_EQ(qHash(chats), qHash(same));
    EXPECT_NE(unscratched, noScratch);
    // Unequal values may in general share a hash, but these two must not: false and absent have to
    // feed the hash differently. Both sides use the same seed, so only the contents can make the
    // difference.
    EXPECT_NE(qHash(unscratched, 7), qHash(noScratch, 7));
    // Chats and its copy collapse into one entry; scratch set to false and scratch absent each
    // keep their own.
    EXPECT_EQ((QSet<Project>{chats, same, unscratched, noScratch}).size(), 3);
}

TEST(Session, ReadsAndWrites)
{
    test::expectRoundTrip<Session>(R"({"id":"s","title":"Fix it","directory":"/a","updated":1.25})");
    test::expectRoundTrip<Session>(R"({"id":"s"})");
    test::expectUnreadable<Session>(R"({"title":"t"})");
    test::expectUnreadable<Session>(R"({"id":"s","directory":["/a"]})");
    // An empty title is not an absent one, so the third session stays separate while the first two
    // merge.
    EXPECT_EQ((QSet<Session>{{.id = u"a"_s}, {.id = u"a"_s}, {.id = u"a"_s, .title = QString()}}).size(), 2);
}

// No field is required, so an empty object is valid and is written back empty. A field that is
// present must still have the right type.
TEST(Capabilities, EmptyObjectHasEveryFieldAbsent)
{
    EXPECT_EQ(decoded<Capabilities>("{}"), Capabilities{});
    EXPECT_EQ(encoded(Capabilities{}), QJsonObject());
    test::expectRoundTrip<Capabilities>(
        R"({"opencodeVersion":"1.2","permissions":true,"questions":true,"diffs":true,"schedules":true,"mcpManagement":false})");
    test::expectUnreadable<Capabilities>(R"({"opencodeVersion":1})");
}

} // namespace
} // namespace kestrel
