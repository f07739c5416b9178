/*
 * Runs session and project operations of the adapter against a fake server that records what it
 * receives, and compares the recorded requests, decoded values and error texts with fixed
 * expectations. Tables of cases drive the request, id and failure tests: a row supplies a call,
 * the loop runs it and then reads the server's log or the returned text. Rows of a table share one
 * server, so its log has to be cleared before a row whose requests are compared. Lists are checked
 * through the server and also by handing JSON straight to the static decoders.
 */
#include "adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;
using Error = AdapterError;

// Success becomes an empty string, so a comparison with QString() prints the adapter's own error
// text when an operation fails. error() is read only once ok() is false.
QString failure(const OpenCodeAdapter::Outcome<Ok> &result)
{
    return result.ok() ? QString() : result.error().description();
}

TEST(OpenCodeSessions, SendExactlyTheirRequests)
{
    test::FakeOpenCode fake;
    // The fallback answer {} carries no id, and createSession reports an error without one, so the
    // create row needs this route.
    fake.server.route("POST", u"/session"_s, FakeReply::json(test::object(R"({"id":"ses_new"})")));
    // Both adapters talk to the same server, so one request log serves the v1 and the v2 rows.
    const auto v1 = fake.adapter;
    const auto v2 = fake.v2();
    // The space shows the encoding: the folder must go out as directory=/tmp/p%20q, with its
    // slashes left as they are.
    const QString dir = u"/tmp/p q"_s;
    const struct {
        const char *name;
        std::function<void()> run;
        // A row that gives no body expects an undefined one, which is not equal to the empty
        // object {} that create and abort send.
        Sent expected;
    } cases[] = {
        {"projects", [&] { ASSERT_TRUE(test::await(v1.projects()).ok()); }, {"GET", "/project"}},
        {"sessions", [&] { ASSERT_TRUE(test::await(v1.sessions(100, std::nullopt)).ok()); },
         {"GET", "/experimental/session?limit=100&roots=true"}},
        {"sessions with a search", [&] { ASSERT_TRUE(test::await(v1.sessions(100, u"R&D"_s)).ok()); },
         {"GET", "/experimental/session?limit=100&roots=true&search=R%26D"}},
        {"sessions with an empty search", [&] { ASSERT_TRUE(test::await(v1.sessions(5, u""_s)).ok()); },
         {"GET", "/experimental/session?limit=5&roots=true"}},
        {"create", [&] { EXPECT_EQ(test::await(v1.createSession(dir)).value().id, u"ses_new"_s); },
         {"POST", "/session?directory=/tmp/p%20q", test::json("{}")}},
        {"delete", [&] { EXPECT_EQ(failure(test::await(v1.deleteSession(u"ses_1"_s, dir))), QString()); },
         {"DELETE", "/session/ses_1?directory=/tmp/p%20q"}},
        {"delete without a directory", [&] { EXPECT_TRUE(test::await(v1.deleteSession(u"ses_1"_s, std::nullopt)).ok()); },
         {"DELETE", "/session/ses_1"}},
        {"rename", [&] { EXPECT_TRUE(test::await(v1.renameSession(u"ses_1"_s, dir, u"New \"title\""_s)).ok()); },
         {"PATCH", "/session/ses_1?directory=/tmp/p%20q", test::json(R"({"title":"New \"title\""})")}},
        {"abort", [&] { EXPECT_TRUE(test::await(v1.abort(u"ses_1"_s, dir)).ok()); },
         {"POST", "/session/ses_1/abort?directory=/tmp/p%20q", test::json("{}")}},
        {"v2 delete takes no location", [&] { EXPECT_TRUE(test::await(v2.deleteSession(u"ses_1"_s, dir)).ok()); },
         {"DELETE", "/api/session/ses_1"}},
        {"v2 rename", [&] { EXPECT_TRUE(test::await(v2.renameSession(u"ses_1"_s, dir, u"T"_s)).ok()); },
         {"PATCH", "/api/session/ses_1", test::json(R"({"title":"T"})")}},
        {"v2 abort interrupts", [&] { EXPECT_TRUE(test::await(v2.abort(u"ses_1"_s, std::nullopt)).ok()); },
         {"POST", "/api/session/ses_1/interrupt", test::json("{}")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second row would find two requests in the log and fail against its one
        // expected entry.
        fake.server.clearRequests();
        c.run();
        // Comparing the whole list also catches an extra request, not just a wrong one.
        EXPECT_EQ(test::sent(fake.server), (QList<Sent>{c.expected}));
    }
}

// An id must fill exactly one path segment: a slash becomes %2F and a question mark %3F, so
// neither can end the segment. The ids "." and ".." have no character to escape and would act as
// path steps, and an empty id would leave no segment, so these three are refused.
TEST(OpenCodeSessions, IdsStayOneSegmentAndNeverNameAnotherRoute)
{
    test::FakeOpenCode fake;
    const struct {
        QString id;
        QByteArray target; // empty: refused before anything is sent
    } cases[] = {
        {u"a/b"_s, "/session/a%2Fb/abort"},
        {u"a b"_s, "/session/a%20b/abort"},
        {u"x?y=1#z"_s, "/session/x%3Fy=1%23z/abort"},
        {u"../../project"_s, "/session/..%2F..%2Fproject/abort"},
        {u".."_s, {}},
        {u"."_s, {}},
        {u""_s, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        fake.server.clearRequests();
        const auto result = test::await(fake.adapter.abort(c.id, std::nullopt));
        if (c.target.isEmpty()) {
            // ASSERT ends the whole test here, not just this row; error() below needs a failed
            // result.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().description(), u"OpenCode /session/: That name or id isn't valid."_s);
            EXPECT_TRUE(fake.server.requests().isEmpty());
        } else {
            ASSERT_TRUE(result.ok());
            ASSERT_EQ(fake.server.requests().size(), 1);
            EXPECT_EQ(fake.server.requests().first().target, c.target);
        }
    }
}

// The newest project comes first, "global" is dropped although its time is the highest, and so is
// an entry without a worktree. Fields the answer has no source for, such as added and scratch,
// stay unset.
TEST(OpenCodeSessions, ProjectsAreKnownNewestFirstWithoutGlobal)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/project"_s, FakeReply::json(test::json(R"([
        {"id":"none","worktree":"/n"},
        {"id":"global","worktree":"/","time":{"updated":9999}},
        {"id":"old","worktree":"/o","time":{"updated":2000}},
        {"id":"tie1","worktree":"/t1","name":"T","time":{"updated":3000}},
        {"id":"noworktree","time":{"updated":5000}},
        {"id":"tie2","worktree":"/t2","time":{"updated":3000}},
        {"id":"half","worktree":"/h","time":{"updated":2500}},
        {"id":"stringtime","worktree":"/s","time":{"updated":"4000"}}
    ])")));
    const auto projects = test::await(fake.adapter.projects());
    ASSERT_TRUE(projects.ok());
    QStringList ids;
    for (const Project &p : *projects) {
        ids.append(p.id);
        EXPECT_EQ(p.known, true);
        EXPECT_FALSE(p.added.has_value());
        EXPECT_FALSE(p.scratch.has_value());
    }
    // Traced by time: 3000 twice, with tie1 and tie2 in the server's order, then 2500 and 2000.
    // Projects without a usable time follow in the server's order. The text "4000" counts as no
    // time; read as a number it would put stringtime first.
    EXPECT_EQ(ids, (QStringList{u"tie1"_s, u"tie2"_s, u"half"_s, u"old"_s, u"none"_s, u"stringtime"_s}));
    EXPECT_EQ(projects->at(0).name, u"T"_s);
    // Times arrive in milliseconds: 2500 becomes 2.5 seconds.
    EXPECT_EQ(projects->at(2).updated, Date::fromUnixSeconds(2.5));
    EXPECT_FALSE(projects->at(4).updated.has_value());
}

// A list is taken whole or not at all: the stray "x" in the second answer also discards the valid
// project before it.
TEST(OpenCodeSessions, AnswersOfAnotherShapeAreEmptyLists)
{
    const char *answers[] = {R"({"id":"p","worktree":"/p"})", R"([{"id":"p","worktree":"/p"}, "x"])", "null", "7"};
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        EXPECT_TRUE(OpenCodeAdapter::decodeProjects(test::json(answer)).isEmpty());
        EXPECT_TRUE(OpenCodeAdapter::decodeSessions(test::json(answer)).isEmpty());
    }
    // An empty 2xx body is null, not an error.
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/project"_s, FakeReply::empty(200));
    const auto projects = test::await(fake.adapter.projects());
    ASSERT_TRUE(projects.ok());
    EXPECT_TRUE(projects->isEmpty());
}

// A text parentID marks a child session, while null counts as no parent, so "b" stays. An entry
// without an id is dropped; one with only an id is kept, its other fields unset.
TEST(OpenCodeSessions, SubAgentSessionsAreLeftOut)
{
    const QList<Session> sessions = OpenCodeAdapter::decodeSessions(test::json(R"([
        {"id":"child","parentID":"ses_p","title":"x"},
        {"id":"b","parentID":null,"title":"B","directory":"/d","time":{"updated":1500}},
        {"title":"no id"},
        {"id":"a"}
    ])"));
    const QList<Session> expected{
        Session{.id = u"b"_s, .title = u"B"_s, .directory = u"/d"_s, .updated = Date::fromUnixSeconds(1.5)},
        Session{.id = u"a"_s},
    };
    EXPECT_EQ(sessions, expected);
}

// Error texts are compared word for word. The abort is sent with a directory, yet its text names
// only the path, while the sessions text keeps the encoded query.
TEST(OpenCodeSessions, Failures)
{
    test::FakeOpenCode fake;
    const struct {
        const char *name;
        QByteArray method;
        QString route;
        FakeReply reply;
        std::function<QString()> run;
        QString error;
    } cases[] = {
        {"create without an id", "POST", u"/session"_s, FakeReply::json(QJsonObject{}),
         [&] { return test::await(fake.adapter.createSession(u"/d"_s)).error().description(); },
         u"OpenCode /session: no id in response"_s},
        {"create with a number id", "POST", u"/session"_s, FakeReply::json(test::object(R"({"id":7})")),
         [&] { return test::await(fake.adapter.createSession(u"/d"_s)).error().description(); },
         u"OpenCode /session: no id in response"_s},
        {"abort of a session that is gone", "POST", u"/session/ses_x/abort"_s,
         FakeReply::json(test::object(R"({"name":"NotFoundError","data":{"message":"Session not found: ses_x"}})"), 404),
         [&] { return failure(test::await(fake.adapter.abort(u"ses_x"_s, u"/d"_s))); },
         u"OpenCode /session/ses_x/abort: Session not found: ses_x"_s},
        {"sessions name their whole path", "GET", u"/experimental/session"_s, FakeReply::empty(500),
         [&] { return test::await(fake.adapter.sessions(100, u"a b"_s)).error().description(); },
         u"OpenCode /experimental/session?limit=100&roots=true&search=a%20b: HTTP 500, no details"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The create rows route the same method and path, so the second one relies on the new
        // reply taking the place of the first.
        fake.server.route(c.method, c.route, c.reply);
        EXPECT_EQ(c.run(), c.error);
    }
}

// The fallback's {} holds no list at all, and both calls must still succeed.
TEST(OpenCodeSessions, V2HandsListsToItsTwins)
{
    test::FakeOpenCode fake;
    const auto v2 = fake.v2();
    EXPECT_TRUE(test::await(v2.projects()).ok());
    EXPECT_TRUE(test::await(v2.sessions(10, std::nullopt)).ok());
    // Nothing in v1 form reaches a v2 server.
    ASSERT_EQ(fake.server.requests().size(), 2);
    // The count checked above gives this loop its meaning, since over an empty log it would pass
    // without testing a path.
    for (const test::FakeRequest &r : fake.server.requests())
        EXPECT_TRUE(r.path.startsWith(u"/api/"_s)) << r.target.toStdString();
}

} // namespace
} // namespace kestrel
