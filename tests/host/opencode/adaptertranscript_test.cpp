/*
 * Checks what the v1 adapter reads from a session's messages and its relatives: the transcript,
 * file diffs, child sessions, token usage and the parent. A fake server supplies the JSON and logs
 * the requests, so the tests can also show when no request is made. Linking subagents builds on
 * the children list, and diffs build on the message list, so they share those routes and their
 * failures. One check uses a v2 adapter, to show that children are asked for by another path
 * there.
 */
#include "adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;
using Parent = OpenCodeAdapter::Parent;

TEST(OpenCodeTranscript, LoadsTheMessagesOfASession)
{
    test::FakeOpenCode fake;
    // The user message carries the diff in its summary, so this one route feeds both the
    // transcript and the sessionDiffs call further down.
    fake.server.route("GET", u"/session/ses_1/message"_s, FakeReply::json(test::json(R"([
        {"info":{"role":"user","summary":{"diffs":[{"file":"a"}]}},"parts":[{"type":"text","text":"q"}]},
        {"info":{"role":"assistant"},"parts":[]}
    ])")));
    const auto messages = test::await(fake.adapter.transcript(u"ses_1"_s, u"/p"_s));
    ASSERT_TRUE(messages.ok());
    EXPECT_EQ(messages->size(), 2);
    // Read before sessionDiffs runs, while the log holds just the transcript's request.
    EXPECT_EQ(test::sent(fake.server), (QList<Sent>{Sent{"GET", "/session/ses_1/message?directory=/p"}}));

    const auto diffs = test::await(fake.adapter.sessionDiffs(u"ses_1"_s, u"/p"_s));
    ASSERT_TRUE(diffs.ok());
    // Diffs come out of the user message's summary; an entry with only a file name is enough, and
    // its other fields stay unset.
    EXPECT_EQ(*diffs, QList<FileDiff>{FileDiff{.file = u"a"_s}});

    // Routing the path again replaces its reply. The number 3 is no message, and it empties the
    // whole list, the first entry included.
    fake.server.route("GET", u"/session/ses_1/message"_s, FakeReply::json(test::json(R"([{"info":{}}, 3])")));
    EXPECT_TRUE(test::await(fake.adapter.transcript(u"ses_1"_s, u"/p"_s))->isEmpty());
    // The failure names the message route, which shows where sessionDiffs gets its data.
    fake.server.route("GET", u"/session/ses_1/message"_s, FakeReply::empty(404));
    EXPECT_EQ(test::await(fake.adapter.sessionDiffs(u"ses_1"_s, u"/p"_s)).error().description(),
              u"OpenCode /session/ses_1/message: HTTP 404, no details"_s);
}

// Sorted by creation time, highest first: 20, then the two with 10 in the server's order, then the
// one without a time. The entry without an id is dropped although its 99 would lead, and the
// numeric title 7 reads as no title.
TEST(OpenCodeTranscript, ChildrenComeNewestFirst)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/session/ses_1/children"_s, FakeReply::json(test::json(R"([
        {"id":"c10","title":"T","time":{"created":10}},
        {"id":"none"},
        {"title":"no id","time":{"created":99}},
        {"id":"c20","time":{"created":20}},
        {"id":"c10b","title":7,"time":{"created":10}}
    ])")));
    const auto children = test::await(fake.adapter.children(u"ses_1"_s, u"/p"_s));
    ASSERT_TRUE(children.ok());
    const QList<OpenCodeAdapter::ChildSession> expected{
        {u"c20"_s, std::nullopt}, {u"c10"_s, u"T"_s}, {u"c10b"_s, std::nullopt}, {u"none"_s, std::nullopt}};
    EXPECT_EQ(*children, expected);
    EXPECT_EQ(fake.server.requests().first().target, "/session/ses_1/children?directory=/p");

    // v2 lists them by parent, with the id as one query value.
    test::FakeOpenCode v2;
    // A v2 answer wraps its list in "data", where the v1 answer above is a bare array.
    v2.server.route("GET", u"/api/session"_s, FakeReply::json(test::object(R"({"data":[{"id":"k"}]})")));
    const auto listed = test::await(v2.v2().children(u"ses&1"_s, u"/p"_s));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, (QList<OpenCodeAdapter::ChildSession>{{u"k"_s, std::nullopt}}));
    EXPECT_EQ(v2.server.requests().first().target, "/api/session?limit=100&order=desc&parentID=ses%261");
}

// A part without a session is matched to a child by its description and the child's title.
// Children are considered newest first and parts from the last one backwards, and a child is given
// out once. Here c30 already belongs to "linked", so "late" takes c20 and "early" is left with
// c10.
TEST(OpenCodeTranscript, SubagentPartsFindTheirChildSessions)
{
    const auto subagent = [](const char *id, std::optional<QString> session, std::optional<QString> description) {
        return TurnPart{.type = u"tool"_s, .id = QString::fromUtf8(id), .tool = u"task"_s,
                        .subagent = SubagentRef{.session = session, .description = description}};
    };
    const QList<TurnPart> parts{
        subagent("early", std::nullopt, u"Search"_s),
        TurnPart{.type = u"text"_s, .id = u"t"_s},
        subagent("late", std::nullopt, u"Search"_s),
        subagent("linked", u"c30"_s, u"Search"_s),
        subagent("case", std::nullopt, u"search"_s),
        subagent("nodesc", std::nullopt, std::nullopt),
    };
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/session/ses_1/children"_s, FakeReply::json(test::json(R"([
        {"id":"c10","title":"Search the code","time":{"created":10}},
        {"id":"c30","title":"Search again","time":{"created":30}},
        {"id":"c20","title":"Search docs","time":{"created":20}}
    ])")));
    // The call yields a plain list and not an outcome, so a failure can't be reported and shows
    // only as unchanged parts.
    const QList<TurnPart> linked = test::await(fake.adapter.linkSubagents(parts, u"ses_1"_s, u"/p"_s));
    ASSERT_EQ(linked.size(), parts.size());
    // The later part gets the newer child; a child already linked and a title in other case match nothing.
    EXPECT_EQ(linked[0].subagent->session, u"c10"_s);
    EXPECT_EQ(linked[2].subagent->session, u"c20"_s);
    EXPECT_EQ(linked[3].subagent->session, u"c30"_s);
    EXPECT_FALSE(linked[4].subagent->session.has_value());
    EXPECT_FALSE(linked[5].subagent->session.has_value());
    // A part that is no subagent passes through untouched and keeps its place.
    EXPECT_EQ(linked[1], parts[1]);

    // Nothing to link: no request. A failing children list leaves the parts as they were.
    fake.server.clearRequests();
    // A text part and a subagent that already has its session: neither needs the children list.
    const QList<TurnPart> done{parts[1], parts[3]};
    EXPECT_EQ(test::await(fake.adapter.linkSubagents(done, u"ses_1"_s, u"/p"_s)), done);
    EXPECT_TRUE(fake.server.requests().isEmpty());
    fake.server.route("GET", u"/session/ses_1/children"_s, FakeReply::empty(500));
    EXPECT_EQ(test::await(fake.adapter.linkSubagents(parts, u"ses_1"_s, u"/p"_s)), parts);
}

// The usage comes from the last assistant message that has tokens. The message of model "x" is
// later but all zeros, so the one of "m" with 100 and 20 counts. Its provider and model then
// select the context limit, and the cost comes from the session.
TEST(OpenCodeTranscript, LastUsageAddsContextLimitAndSessionCost)
{
    const QList<QJsonObject> messages = test::objects(R"([
        {"info":{"role":"assistant","providerID":"p","modelID":"m","tokens":{"input":100,"output":20}}},
        {"info":{"role":"user"}},
        {"info":{"role":"assistant","providerID":"p","modelID":"x","tokens":{"input":0,"output":0,"reasoning":0}}}
    ])");
    const struct {
        const char *name;
        FakeReply session;
        FakeReply providers;
        std::optional<double> cost;
        std::optional<qint64> limit;
    } cases[] = {
        {"both known", FakeReply::json(test::object(R"({"id":"s","cost":0.25})")),
         FakeReply::json(test::object(R"({"providers":[{"id":"p","models":{"m":{"limit":{"context":1000}}}}]})")),
         0.25, 1000},
        {"session without cost, model not listed", FakeReply::json(test::object(R"({"id":"s"})")),
         FakeReply::json(test::object(R"({"providers":[]})")), std::nullopt, std::nullopt},
        {"both requests fail", FakeReply::empty(500), FakeReply::empty(500), std::nullopt, std::nullopt},
    };
    // A new server per row keeps the replies of one row from answering the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        fake.server.route("GET", u"/session/s"_s, c.session);
        fake.server.route("GET", u"/config/providers"_s, c.providers);
        const auto usage = test::await(fake.adapter.lastUsage(OpenCodeAdapter::transcriptOf(messages), u"s"_s, u"/p"_s));
        // Must hold in the row where both requests fail too: cost and limit are extras, and losing
        // them must not lose the token counts.
        ASSERT_TRUE(usage.has_value());
        EXPECT_EQ(usage->input, 100);
        EXPECT_EQ(usage->output, 20);
        EXPECT_EQ(usage->cost, c.cost);
        EXPECT_EQ(usage->contextLimit, c.limit);
    }

    // With no assistant message there is nothing to complete, so neither the session nor the
    // providers are asked for.
    test::FakeOpenCode quiet;
    EXPECT_FALSE(test::await(quiet.adapter.lastUsage(
        OpenCodeAdapter::transcriptOf(test::objects(R"([{"info":{"role":"user"}}])")), u"s"_s, u"/p"_s)));
    EXPECT_TRUE(quiet.server.requests().isEmpty());
}

// "none" needs an answer that has an id and no text parentID. Without an id the answer can't be
// taken for a session, so even a given parentID yields "unknown", as does an array.
TEST(OpenCodeTranscript, ParentOfASession)
{
    const struct {
        const char *answer;
        Parent expected;
    } cases[] = {
        {R"({"id":"s","parentID":"ses_p"})", Parent{Parent::Kind::parent, u"ses_p"_s}},
        {R"({"id":"s"})", Parent{Parent::Kind::none, {}}},
        {R"({"id":7,"parentID":null})", Parent{Parent::Kind::none, {}}},
        {R"({"parentID":"ses_p"})", Parent{Parent::Kind::unknown, {}}},
        {R"([{"id":"s"}])", Parent{Parent::Kind::unknown, {}}},
    };
    test::FakeOpenCode fake;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fake.server.route("GET", u"/session/s"_s, FakeReply::json(test::json(c.answer)));
        const auto parent = test::await(fake.adapter.parentID(u"s"_s, u"/p"_s));
        // An answer of the wrong shape is still a success; the doubt is carried by the kind and
        // not by an error.
        ASSERT_TRUE(parent.ok());
        EXPECT_EQ(*parent, c.expected);
    }
}

// The empty list is made locally: the log shows that a v1 server is not asked.
TEST(OpenCodeTranscript, V1HasNoBackgroundJobs)
{
    test::FakeOpenCode fake;
    const auto jobs = test::await(fake.adapter.backgroundJobs(u"s"_s, u"/p"_s));
    ASSERT_TRUE(jobs.ok());
    EXPECT_TRUE(jobs->isEmpty());
    EXPECT_TRUE(fake.server.requests().isEmpty());
}

} // namespace
} // namespace kestrel
