/*
 * Follows a session's permission rules through reading, replacing and creation, and ends with the
 * working changes of a project. A rule write sends the whole list, so it starts from the current
 * one, read from the server or seen when the session was created. Writes to the same session take
 * turns through the shared SessionRuleLocks, and a count of ended turns tells whether rules seen
 * earlier may still be used. FakeSessionRules plays the server's side: it holds the list, counts
 * the writes and can keep reads waiting.
 */
#include "adaptertesting.h"

#include "host/opencode/sessionrulelocks.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;

// Turns the adapter's list into a JSON array, so that it can be compared with a parsed fixture,
// order and unknown fields included.
QJsonArray array(const QList<QJsonObject> &objects)
{
    QJsonArray out;
    for (const QJsonObject &o : objects)
        out.append(o);
    return out;
}

TEST(OpenCodeSessionRules, ReadOnlyAListOfObjects)
{
    // Extra fields of a rule are kept, since the list is later written back whole. If any entry is
    // not an object, as "edit" here, the entire list counts as empty, and so does an answer of
    // another shape; neither is an error.
    const struct {
        const char *session;
        const char *rules;
    } cases[] = {
        {R"({"id":"s","permission":[{"permission":"bash","pattern":"*","action":"ask","extra":1}]})",
         R"([{"permission":"bash","pattern":"*","action":"ask","extra":1}])"},
        {R"({"id":"s","permission":{"bash":"allow"}})", "[]"},
        {R"({"id":"s","permission":[{"permission":"bash"},"edit"]})", "[]"},
        {R"({"id":"s"})", "[]"},
        {R"([1,2])", "[]"},
    };
    test::FakeOpenCode fake;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.session);
        // Each case sets the same route again, which replaces the answer of the case before.
        fake.server.route("GET", u"/session/s"_s, FakeReply::json(test::json(c.session)));
        const auto rules = test::await(fake.adapter.sessionRules(u"s"_s, u"/d"_s));
        ASSERT_TRUE(rules.ok());
        EXPECT_EQ(array(*rules), test::json(c.rules).toArray());
    }
    EXPECT_EQ(fake.server.requests().first().target, "/session/s?directory=/d");
}

TEST(OpenCodeSessionRules, AllowFormReplacesThatKindsRulesForThePatterns)
{
    // New rules go to the end because the last match wins; an allow placed before an older, wider
    // rule could be overruled by it. The earlier rules for the same kind and pattern are removed,
    // and a pattern passed twice is added twice.
    const struct {
        const char *name;
        const char *current;
        const char *permission;
        QStringList patterns;
        const char *expected;
    } cases[] = {
        {"an earlier deny of the same pattern goes",
         R"([{"permission":"bash","pattern":"git *","action":"deny"},{"permission":"edit","pattern":"*","action":"ask"}])",
         "bash", {u"git *"_s},
         R"([{"permission":"edit","pattern":"*","action":"ask"},{"permission":"bash","pattern":"git *","action":"allow"}])"},
        {"a rule without a pattern counts as the empty pattern", R"([{"permission":"bash","action":"deny"}])", "bash",
         {u""_s}, R"([{"permission":"bash","pattern":"","action":"allow"}])"},
        {"other kinds and patterns stay",
         R"([{"permission":"read","pattern":"git *","action":"deny"},{"permission":"bash","pattern":"ls","action":"deny"}])",
         "bash", {u"git *"_s, u"git *"_s},
         R"([{"permission":"read","pattern":"git *","action":"deny"},{"permission":"bash","pattern":"ls","action":"deny"},
             {"permission":"bash","pattern":"git *","action":"allow"},{"permission":"bash","pattern":"git *","action":"allow"}])"},
        {"no rules at all", "[]", "edit", {u"/a/**"_s}, R"([{"permission":"edit","pattern":"/a/**","action":"allow"}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case keeps one case's rules and recorded requests out of the
        // next.
        test::FakeOpenCode fake;
        test::FakeSessionRules session(fake.server, u"ses_1"_s, test::json(c.current).toArray());
        const auto written =
            test::await(fake.adapter.setSessionRules(u"ses_1"_s, u"/d"_s, QString::fromUtf8(c.permission), c.patterns));
        ASSERT_TRUE(written.ok()) << written.error().description().toStdString();
        EXPECT_EQ(session.rules(), test::json(c.expected).toArray());
        // The body carries the complete list, not just the added rules, since the write replaces
        // what the session had.
        EXPECT_EQ(test::sent(fake.server).last(),
                  (Sent{"PATCH", "/session/ses_1?directory=/d", QJsonObject{{u"permission"_s, session.rules()}}}));
    }
}

TEST(OpenCodeSessionRules, ToolSwitchRulesAreReplacedWhoeverWroteThem)
{
    // A switch rule is known by its form: a permission ending in "_*", the pattern "*", and the
    // action allow or deny. So "x_*" and "w_*" go although the new switches don't mention them,
    // while "y_*" stays for its folder pattern and "z_*" for its "ask".
    const QList<QJsonObject> current = test::objects(R"([
        {"permission":"bash","pattern":"*","action":"ask"},
        {"permission":"x_*","pattern":"*","action":"deny"},
        {"permission":"y_*","pattern":"/folder","action":"deny"},
        {"permission":"z_*","pattern":"*","action":"ask"},
        {"permission":"w_*","pattern":"*","action":"allow"}
    ])");
    const QList<QJsonObject> switches = test::objects(R"([{"permission":"a_*","pattern":"*","action":"deny"}])");
    EXPECT_EQ(array(OpenCodeAdapter::replaceToolSwitchRules(current, switches)), test::json(R"([
        {"permission":"bash","pattern":"*","action":"ask"},
        {"permission":"y_*","pattern":"/folder","action":"deny"},
        {"permission":"z_*","pattern":"*","action":"ask"},
        {"permission":"a_*","pattern":"*","action":"deny"}
    ])").toArray());
}

TEST(OpenCodeSessionRules, V2RulesConvertBothWays)
{
    // The word "action" changes its meaning between the two forms: in v2 it names the kind, and
    // "effect" holds the verdict that v1 calls "action". Copying the field by its name would mix
    // the two up.
    EXPECT_EQ(OpenCodeAdapter::decodeRuleV2(test::object(R"({"action":"bash","resource":"git *","effect":"allow"})")),
              test::object(R"({"permission":"bash","pattern":"git *","action":"allow"})"));
    // Missing or wrongly typed fields get defaults: no kind, every resource, and "ask", which
    // neither allows nor denies anything by itself.
    EXPECT_EQ(OpenCodeAdapter::decodeRuleV2(test::object(R"({"resource":5})")),
              test::object(R"({"permission":"","pattern":"*","action":"ask"})"));
    // The v2 form is built from the three known fields, so "extra" is dropped, and the absent
    // pattern becomes "*".
    EXPECT_EQ(OpenCodeAdapter::encodeRuleV2(test::object(R"({"permission":"edit","action":"deny","extra":true})")),
              test::object(R"({"action":"edit","resource":"*","effect":"deny"})"));
}

TEST(OpenCodeSessionRules, OverlappingWritesToOneSessionBothLand)
{
    test::FakeOpenCode fake;
    test::FakeSessionRules session(fake.server, u"ses_1"_s,
                                   test::json(R"([{"permission":"edit","pattern":"*","action":"ask"}])").toArray());
    // Started together: without turns, both would read the same list and the later write
    // would drop the grant.
    auto grant = fake.adapter.setSessionRules(u"ses_1"_s, u"/d"_s, u"bash"_s, {u"git *"_s});
    // Started before the grant is awaited, so the two calls overlap and the second has to wait for
    // its turn.
    auto switches = fake.adapter.applyMcpTools(u"ses_1"_s, u"/d"_s, {{u"web"_s, false}}, {});
    ASSERT_TRUE(test::await(std::move(grant)).ok());
    ASSERT_TRUE(test::await(std::move(switches)).ok());
    EXPECT_EQ(session.writes(), 2);
    // Both changes are present, in the order the calls were started: the second call read its list
    // after the first had written.
    EXPECT_EQ(session.rules(), test::json(R"([
        {"permission":"edit","pattern":"*","action":"ask"},
        {"permission":"bash","pattern":"git *","action":"allow"},
        {"permission":"web_*","pattern":"*","action":"deny"}
    ])").toArray());
    // Checks that the turn was given back. The key joins the server's port and the session id, so
    // the same id on another server has its own turns.
    EXPECT_FALSE(SessionRuleLocks::shared().isHeld(SessionRuleLocks::key(fake.server.port(), u"ses_1"_s)));
}

TEST(OpenCodeSessionRules, ANewSessionsRulesComeWithItsCreationWhereTheAnswerShowsThem)
{
    const struct {
        const char *name;
        OpenCodeAdapter::API api;
        // The two versions answer differently: v1 puts the session at the top level with
        // "permission", v2 wraps it in "data" and names the list "permissions". The last v2 case
        // leaves the list out.
        const char *answer;
        const char *rules; // nullptr: the answer does not tell, the rules must be read
    } cases[] = {
        {"v1 with rules", OpenCodeAdapter::API::v1,
         R"({"id":"ses_1","permission":[{"permission":"bash","pattern":"git *","action":"allow"}]})",
         R"([{"permission":"bash","pattern":"git *","action":"allow"}])"},
        {"v1 without a list has none", OpenCodeAdapter::API::v1, R"({"id":"ses_1"})", "[]"},
        {"v1 with a list of the wrong shape", OpenCodeAdapter::API::v1, R"({"id":"ses_1","permission":{"bash":"allow"}})",
         "[]"},
        {"v2 with rules", OpenCodeAdapter::API::v2,
         R"({"data":{"id":"ses_1","permissions":[{"action":"bash","resource":"git *","effect":"allow"}]}})",
         R"([{"permission":"bash","pattern":"git *","action":"allow"}])"},
        {"v2 without a list does not tell", OpenCodeAdapter::API::v2, R"({"data":{"id":"ses_1"}})", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        fake.server.route("POST", c.api == OpenCodeAdapter::API::v1 ? u"/session"_s : u"/api/session"_s,
                          FakeReply::json(test::object(c.answer)));
        const OpenCodeAdapter adapter = c.api == OpenCodeAdapter::API::v1 ? fake.adapter : fake.v2();
        const auto created = test::await(adapter.createSession(u"/d"_s));
        ASSERT_TRUE(created.ok()) << created.error().description().toStdString();
        EXPECT_EQ(created->id, u"ses_1"_s);
        // Having no rules and not knowing them are different results. An empty list may be used as
        // a starting point for a write, while nullopt forces a read first.
        ASSERT_EQ(created->rules.has_value(), c.rules != nullptr);
        if (c.rules) {
            EXPECT_EQ(array(created->rules->rules), test::json(c.rules).toArray());
            // The count is stored with the rules as a mark of when they were seen. No turn has
            // ended since the creation, so it still equals the shared count.
            EXPECT_EQ(created->rules->writesEnded, SessionRuleLocks::shared().holdsEnded());
        }
    }
}

TEST(OpenCodeSessionRules, RulesSeenAtCreationSpareTheReadUntilAnotherWriteEnds)
{
    // The two lists differ, so the rules that end up in the session reveal where the write started
    // from: edit came from the creation's answer, read from asking the server.
    const auto edit = test::json(R"([{"permission":"edit","pattern":"*","action":"ask"}])").toArray();
    const auto read = test::json(R"([{"permission":"read","pattern":"*","action":"deny"}])").toArray();
    const struct {
        const char *name;
        bool passSeen;
        bool writeBetween; // another session's rules are written after the creation
        QJsonArray startsFrom;
    } cases[] = {
        {"seen and still current", true, false, edit},
        {"seen, but a write ended since", true, true, read},
        {"not passed", false, false, read},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        fake.server.route("POST", u"/session"_s,
                          FakeReply::json(QJsonObject{{u"id"_s, u"ses_1"_s}, {u"permission"_s, edit}}));
        // What a read would find: set apart from the creation's answer to tell the two sources apart.
        test::FakeSessionRules session(fake.server, u"ses_1"_s, read);
        test::FakeSessionRules other(fake.server, u"ses_2"_s);
        const auto created = test::await(fake.adapter.createSession(u"/d"_s));
        ASSERT_TRUE(created.ok());
        if (c.writeBetween) {
            // The write goes to ses_2, yet it outdates what was seen of ses_1, because the count
            // of ended turns is shared between sessions. The price is an extra read, not a wrong
            // list.
            ASSERT_TRUE(test::await(fake.adapter.setSessionRules(u"ses_2"_s, u"/d"_s, u"bash"_s, {u"ls"_s})).ok());
        }
        // Drops the creation and the other session's write, so that the comparison at the end
        // covers the requests of applyMcpTools alone.
        fake.server.clearRequests();
        // Without the seen rules the adapter has no list to start from and must read one.
        const auto seen = c.passSeen ? created->rules : std::nullopt;
        ASSERT_TRUE(test::await(fake.adapter.applyMcpTools(u"ses_1"_s, u"/d"_s, {{u"web"_s, false}}, {}, seen)).ok());

        QJsonArray expected = c.startsFrom;
        expected.append(test::object(R"({"permission":"web_*","pattern":"*","action":"deny"})"));
        EXPECT_EQ(session.rules(), expected);
        QList<Sent> requests{{"PATCH", "/session/ses_1?directory=/d", QJsonObject{{u"permission"_s, expected}}}};
        // A GET has to come before the PATCH in just those cases whose result starts from the
        // server's list; with usable seen rules the write is the sole request.
        if (c.startsFrom == read)
            requests.prepend({"GET", "/session/ses_1?directory=/d"});
        EXPECT_EQ(test::sent(fake.server), requests);
    }
}

// A v1 session is made with the rules it is given; v2's create body stays as it was. A write whose
// rules are already there (as the creation or a read showed them) is not sent.
TEST(OpenCodeSessionRules, ANewSessionIsMadeWithItsRulesAndAWriteThatChangesNothingIsNotSent)
{
    // The very rule that switching "web" off produces, so the applyMcpTools calls below have
    // nothing to change.
    const auto web = test::json(R"([{"permission":"web_*","pattern":"*","action":"deny"}])").toArray();
    const QList<QJsonObject> rules{web.at(0).toObject()};
    {
        test::FakeOpenCode fake;
        // Echoes the request's body with an id added, so the rules in the answer are those the
        // adapter sent.
        fake.server.route("POST", u"/session"_s, [](const test::FakeRequest &r) {
            QJsonObject answer = r.json().toObject();
            answer.insert(u"id"_s, u"ses_1"_s);
            return FakeReply::json(answer);
        });
        test::FakeSessionRules session(fake.server, u"ses_1"_s, web);
        // Without rules the body is an empty object; the "permission" key is left out rather than
        // sent as an empty list.
        ASSERT_TRUE(test::await(fake.adapter.createSession(u"/d"_s)).ok());
        const auto created = test::await(fake.adapter.createSession(u"/d"_s, rules));
        ASSERT_TRUE(created.ok());
        EXPECT_EQ(test::sent(fake.server), (QList<Sent>{{"POST", "/session?directory=/d", QJsonObject{}},
                                                        {"POST", "/session?directory=/d",
                                                         QJsonObject{{u"permission"_s, web}}}}));
        ASSERT_TRUE(created->rules.has_value());
        EXPECT_EQ(array(created->rules->rules), web);

        // With the rules seen at creation, no request is needed at all. Without them the adapter
        // reads once, finds the switch already in place and stops there. In neither case is a
        // write counted.
        for (const bool passSeen : {true, false}) {
            SCOPED_TRACE(passSeen ? "seen at creation" : "read");
            fake.server.clearRequests();
            const auto seen = passSeen ? created->rules : std::nullopt;
            ASSERT_TRUE(test::await(fake.adapter.applyMcpTools(u"ses_1"_s, u"/d"_s, {{u"web"_s, false}}, {}, seen)).ok());
            QList<Sent> requests;
            if (!passSeen)
                requests.append(Sent{"GET", "/session/ses_1?directory=/d"});
            EXPECT_EQ(test::sent(fake.server), requests);
            EXPECT_EQ(session.writes(), 0);
        }
    }
    test::FakeOpenCode fake;
    // The v2 answer shows no rules and the request must not carry any, so the rules passed in are
    // absent from the body checked below.
    fake.server.route("POST", u"/api/session"_s, FakeReply::json(test::object(R"({"data":{"id":"ses_1"}})")));
    ASSERT_TRUE(test::await(fake.v2().createSession(u"/d"_s, rules)).ok());
    ASSERT_EQ(fake.server.requests().size(), 1);
    EXPECT_EQ(fake.server.requests().at(0).json().toObject(),
              test::object(R"({"location":{"directory":"/d"}})"));
}

TEST(OpenCodeSessionRules, TurnsAreKeptPerSessionAndEndWithAFailure)
{
    test::FakeOpenCode fake;
    test::FakeSessionRules slow(fake.server, u"ses_slow"_s);
    test::FakeSessionRules other(fake.server, u"ses_other"_s);
    // Reads of this session now stay unanswered, which keeps the first call in the middle of its
    // turn for as long as the test needs.
    slow.holdReads(true);
    auto held = fake.adapter.setSessionRules(u"ses_slow"_s, std::nullopt, u"bash"_s, {u"ls"_s});
    // Another session does not wait for the held one.
    ASSERT_TRUE(test::await(fake.adapter.setSessionRules(u"ses_other"_s, std::nullopt, u"bash"_s, {u"ls"_s})).ok());
    EXPECT_EQ(other.writes(), 1);

    // Answers the held read with a failure, which ends the first call before it has written
    // anything.
    fake.server.releaseHeld(FakeReply::empty(500));
    const auto failed = test::await(std::move(held));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(slow.writes(), 0); // a failed read writes nothing
    slow.holdReads(false);
    // This would not finish if the failed call had kept its turn, so its success shows that a turn
    // also ends on an error.
    ASSERT_TRUE(test::await(fake.adapter.setSessionRules(u"ses_slow"_s, std::nullopt, u"bash"_s, {u"ls"_s})).ok());
    EXPECT_EQ(slow.writes(), 1);
}

TEST(OpenCodeWorkingChanges, ReadsBranchesThenTheDiff)
{
    test::FakeOpenCode fake;
    // A default branch that is not a string is left unset, and the branch beside it is still used.
    fake.server.route("GET", u"/vcs"_s, FakeReply::json(test::object(R"({"branch":"feat","default_branch":7})")));
    // An entry without "file" can't be assigned to anything and is skipped; "b.c" has nothing but
    // its name and keeps the defaults for the rest.
    fake.server.route("GET", u"/vcs/diff"_s, FakeReply::json(test::json(R"([
        {"file":"a.c","patch":"@@","additions":3,"deletions":1,"status":"modified"},
        {"patch":"no file"},
        {"file":"b.c"}
    ])")));
    const auto changes = test::await(fake.adapter.workingChanges(u"/p"_s, u"git"_s));
    ASSERT_TRUE(changes.ok());
    const WorkingChanges expected{
        .branch = u"feat"_s,
        .files = {FileDiff{.file = u"a.c"_s, .patch = u"@@"_s, .additions = 3, .deletions = 1, .status = u"modified"_s},
                  FileDiff{.file = u"b.c"_s}},
        .mode = u"git"_s};
    EXPECT_EQ(*changes, expected);
    // The order is part of the check: the branches are read first, so a folder that fails there is
    // not asked for a diff.
    EXPECT_EQ(test::sent(fake.server),
              (QList<Sent>{{"GET", "/vcs?directory=/p"}, {"GET", "/vcs/diff?mode=git&directory=/p"}}));

    // A mode holding "&" stays one value.
    fake.server.clearRequests();
    ASSERT_TRUE(test::await(fake.adapter.workingChanges(u"/p"_s, u"a&b=c"_s)).ok());
    EXPECT_EQ(fake.server.requests().last().queryValue(u"mode"), u"a&b=c"_s);
    // The two values are mode and directory. Unencoded, "a&b=c" would be split into mode "a" and a
    // separate "b", making three.
    EXPECT_EQ(fake.server.requests().last().query.size(), 2);
}

TEST(OpenCodeWorkingChanges, AFailingBranchReadAsksNoDiff)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/vcs"_s, FakeReply::json(test::object(R"({"message":"not a repository"})"), 400));
    const auto changes = test::await(fake.adapter.workingChanges(u"/p"_s, u"git"_s));
    ASSERT_FALSE(changes.ok());
    // When the body carries a message, that text is reported in place of the HTTP status.
    EXPECT_EQ(changes.error().description(), u"OpenCode /vcs: not a repository"_s);
    // The one request is "/vcs"; the diff was not asked for after it failed.
    EXPECT_EQ(fake.server.requests().size(), 1);
}

} // namespace
} // namespace kestrel
