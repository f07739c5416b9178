/*
 * Covers permission requests and questions from decoding to reply. The decoding tests are pure
 * functions over JSON; the flow tests run replies against a fake server, a fake session rule list
 * and a temporary project folder. An "always" reply with a grant goes through fixed steps: the
 * pending list is read to check that the grant was offered, the session rule is written, the
 * project file is updated if asked for, the request is answered, and then other pending requests
 * the grant covers are answered too. A failure in an early step keeps the later ones from
 * happening, which the tests check by counting writes and replies.
 */
#include "adaptertesting.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::FakeRequest;
using test::Sent;

QByteArray contents(const QString &path)
{
    // A file that can't be opened gives an empty array, the same as an empty file. Comparing with
    // non-empty expected bytes therefore also proves that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(OpenCodePermissionDecoding, Requests)
{
    // In the wrapped case the inner id "p1" wins over the outer one. Wrongly typed lists don't
    // void a request: "patterns":"x" reads as an empty list and "always":[1] as unset. Without a
    // usable id there is nothing to reply to, so the result is nullopt.
    const struct {
        const char *name;
        const char *json;
        std::optional<PermissionRequest> expected;
    } cases[] = {
        {"wrapped under request", R"({"request":{"id":"p1","sessionID":"s","permission":"read","patterns":["/x/a.txt"]},"id":"outer"})",
         PermissionRequest{.id = u"p1"_s, .sessionID = u"s"_s, .permission = u"read"_s, .patterns = QStringList{u"/x/a.txt"_s},
                           .risk = u"low"_s,
                           .scopes = QList<PermissionScope>{{u"folder"_s, u"This folder"_s, {u"/x/a.txt"_s}}}}},
        {"command from metadata, kind from type", R"({"id":"p2","type":"bash","patterns":[],"metadata":{"command":"npm run build"},"always":["npm run build"]})",
         PermissionRequest{.id = u"p2"_s, .permission = u"bash"_s, .patterns = QStringList{u"npm run build"_s},
                           .always = QStringList{u"npm run build"_s}, .risk = u"medium"_s,
                           .scopes = QList<PermissionScope>{{u"command"_s, u"This command"_s, {u"npm run build"_s}},
                                                            {u"prefix"_s, u"Every npm command"_s, {u"npm *"_s}}}}},
        {"nothing to go on", R"({"id":"p3","patterns":"x","always":[1]})",
         PermissionRequest{.id = u"p3"_s, .patterns = QStringList{}, .risk = u"medium"_s}},
        {"high risk is offered no scope", R"({"id":"p4","permission":"bash","patterns":["sudo make install"]})",
         PermissionRequest{.id = u"p4"_s, .permission = u"bash"_s, .patterns = QStringList{u"sudo make install"_s},
                           .risk = u"high"_s}},
        {"no id", R"({"permission":"bash","patterns":["ls"]})", std::nullopt},
        {"id of another type", R"({"id":5})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole requests are compared, so the risk and the offered scopes worked out from the
        // patterns are checked along with the decoded fields. For "npm run build" that means the
        // exact command and the wider "npm *"; for "sudo make install" no scope at all.
        EXPECT_EQ(OpenCodeAdapter::permissionRequest(test::object(c.json)), c.expected);
    }
}

TEST(OpenCodePermissionDecoding, Questions)
{
    // An incomplete part is dropped and the rest kept: the option without a label and the item
    // without a question go, and "multiple":"yes" is ignored as it is not a boolean. A list
    // holding something other than objects, such as "b" here, voids the whole request, as does a
    // list that ends up with no question.
    const struct {
        const char *name;
        const char *json;
        std::optional<QuestionRequest> expected;
    } cases[] = {
        {"full", R"({"request":{"id":"q1","sessionID":"s","questions":[
             {"question":"Which?","header":"H","multiple":"yes","custom":false,
              "options":[{"label":"A","description":"first"},{"description":"no label"},{"label":"B"}]},
             {"header":"no question"},
             {"question":"Free?"}]}})",
         QuestionRequest{.id = u"q1"_s, .sessionID = u"s"_s,
                         .questions = {QuestionItem{.question = u"Which?"_s, .header = u"H"_s,
                                                    .options = {{u"A"_s, u"first"_s}, {u"B"_s, std::nullopt}},
                                                    .custom = false},
                                       QuestionItem{.question = u"Free?"_s}}}},
        {"no item with a question", R"({"id":"q2","questions":[{"header":"x"}]})", std::nullopt},
        {"questions not a list of objects", R"({"id":"q3","questions":[{"question":"a"},"b"]})", std::nullopt},
        {"no id", R"({"questions":[{"question":"a"}]})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenCodeAdapter::questionRequest(test::object(c.json)), c.expected);
    }
}

TEST(OpenCodePendingLists, DecodeWhatTheyCanInTheServersOrder)
{
    test::FakeOpenCode fake;
    // The ids run "b", then "a", with an undecodable entry between them, so both sorting the list
    // and giving up at the bad entry would show in the checks below.
    fake.server.route("GET", u"/permission"_s, FakeReply::json(test::json(
        R"([{"id":"b","permission":"edit","patterns":["/p/x"]},{"permission":"no id"},{"id":"a","permission":"webfetch"}])")));
    // The second entry has an id but no questions, so it can't be shown or answered and is left
    // out of the result.
    fake.server.route("GET", u"/question"_s, FakeReply::json(test::json(
        R"([{"id":"q","questions":[{"question":"?"}]},{"id":"bad","questions":[]}])")));
    const auto permissions = test::await(fake.adapter.pendingPermissions(u"/p"_s));
    ASSERT_TRUE(permissions.ok());
    ASSERT_EQ(permissions->size(), 2);
    EXPECT_EQ(permissions->at(0).id, u"b"_s);
    EXPECT_EQ(permissions->at(1).id, u"a"_s);
    const auto questions = test::await(fake.adapter.pendingQuestions(u"/p"_s));
    ASSERT_TRUE(questions.ok());
    ASSERT_EQ(questions->size(), 1);
    EXPECT_EQ(test::sent(fake.server), (QList<Sent>{{"GET", "/permission?directory=/p"}, {"GET", "/question?directory=/p"}}));

    // An object where a list is expected yields no requests, even though the object itself has an
    // id.
    fake.server.route("GET", u"/permission"_s, FakeReply::json(test::object(R"({"id":"x"})")));
    EXPECT_TRUE(test::await(fake.adapter.pendingPermissions(u"/p"_s))->isEmpty());
}

TEST(OpenCodeQuestions, AnswerSendsOneListPerQuestion)
{
    test::FakeOpenCode fake;
    // The second question was given no answer and still sends an empty list. The answers are
    // matched to the questions by position, so leaving it out would shift those after it.
    ASSERT_TRUE(test::await(fake.adapter.answerQuestion(u"que/1"_s, u"/p"_s, {{u"A"_s, u"B"_s}, {}})).ok());
    EXPECT_EQ(test::sent(fake.server),
              (QList<Sent>{{"POST", "/question/que%2F1/reply?directory=/p", test::json(R"({"answers":[["A","B"],[]]})")}}));
}

// A project folder, a session with rules and a pending list that answers remove from.
class PermissionFlow : public ::testing::Test {
protected:
    // Connects the fake server to the fixture's own state. The handlers capture "this" and look at
    // the members when a request arrives, so a test can change pending or failingReplies after the
    // setup.
    void SetUp() override
    {
        // The list is built anew for each read, so a request that has been answered is missing
        // from the next one.
        fake.server.route("GET", u"/permission"_s, [this](const FakeRequest &) {
            QJsonArray list;
            for (const QJsonObject &request : pending)
                list.append(request);
            return FakeReply::json(list);
        });
        // Handles what no route matches. Anything other than a permission reply gets a 404,
        // including a read of "/config" in tests that set no route for it.
        fake.server.setFallback([this](const FakeRequest &request) {
            // The path starts with a slash, so the first segment is empty:
            // "/permission/asked/reply" splits into "", "permission", "asked" and "reply", which
            // makes four segments with the id at index 2.
            const QStringList segments = request.path.split(u'/');
            if (request.method == "POST" && segments.size() == 4 && segments[1] == u"permission") {
                // A reply that is set to fail returns before the removal below, so its request
                // stays pending.
                if (failingReplies.contains(segments[2]))
                    return FakeReply::empty(500);
                pending.removeIf([&](const QJsonObject &p) { return p.value(u"id").toString() == segments[2]; });
                return FakeReply::json(QJsonValue(true));
            }
            return FakeReply::empty(404);
        });
    }

    QString projectFile() const { return project.path() + u"/.opencode/opencode.json"_s; }
    // Keeps the POST requests in the order they were sent. The reads of the pending list are GETs
    // and the session rule writes are PATCHes, so what remains are the answers given to OpenCode.
    QList<Sent> replies() const
    {
        QList<Sent> out;
        for (const Sent &s : test::sent(fake.server)) {
            if (s.method == "POST")
                out.append(s);
        }
        return out;
    }
    // Sends a reply with the temporary project as its directory and waits for the result. The
    // boolean in a successful result tells whether the grant was remembered in the project file.
    Result<bool> reply(const QString &id, const QString &word, std::optional<PermissionGrant> grant,
                       std::optional<QString> message = std::nullopt)
    {
        return test::await(fake.adapter.replyPermission(id, project.path(), word, message, grant));
    }
    // The temporary folder's path differs from run to run, so the expected target is built with
    // the adapter's own query encoding instead of being spelled out.
    QByteArray target(const char *id) const
    {
        return "/permission/" + QByteArray(id) + "/reply?directory=" + OpenCodeAdapter::encodeQueryValue(project.path());
    }

    // Must stay declared before session: members are initialised in the order of declaration, and
    // session's initialiser uses fake.server.
    test::FakeOpenCode fake;
    QTemporaryDir project;
    test::FakeSessionRules session{fake.server, u"ses_1"_s,
                                   test::json(R"([{"permission":"edit","pattern":"*","action":"ask"}])").toArray()};
    // Apart from "asked", each entry tests one side of what a "git *" grant covers: two plain git
    // commands, one of high risk, one that mixes in an npm command, one from another session, and
    // one of another kind whose pattern would match by its text alone.
    QList<QJsonObject> pending = test::objects(R"([
        {"id":"asked","sessionID":"ses_1","permission":"bash","patterns":["git status --short"],"always":["git status *"]},
        {"id":"low","sessionID":"ses_1","permission":"bash","patterns":["git log -3"]},
        {"id":"medium","sessionID":"ses_1","permission":"bash","patterns":["git commit -m wip"]},
        {"id":"high","sessionID":"ses_1","permission":"bash","patterns":["git push origin main"]},
        {"id":"mixed","sessionID":"ses_1","permission":"bash","patterns":["git add .","npm test"]},
        {"id":"elsewhere","sessionID":"ses_2","permission":"bash","patterns":["git diff"]},
        {"id":"kind","sessionID":"ses_1","permission":"edit","patterns":["git x"]}
    ])");
    QStringList failingReplies;
};

TEST_F(PermissionFlow, RememberedGrantEndToEnd)
{
    // Opening a QFile for writing does not create missing folders, so the folder has to exist
    // first.
    QDir().mkpath(project.path() + u"/.opencode"_s);
    {
        // The enclosing block ends the QFile's life, which flushes and closes it, so the adapter
        // finds the full text on disk.
        QFile earlier(projectFile());
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(R"({"model":"p/m","permission":{"bash":"ask"}})");
    }
    // "git *" is not on the request's "always" list, but it is the prefix scope that a command
    // starting with git is offered. The last value asks for the grant to be remembered in the
    // project file.
    const PermissionGrant grant{u"bash"_s, {u"git *"_s}, true};
    const auto result = reply(u"asked"_s, u"always"_s, grant);
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
    EXPECT_TRUE(*result);

    // The session allows the scope, after the rules it had.
    EXPECT_EQ(session.rules(), test::json(R"([{"permission":"edit","pattern":"*","action":"ask"},
                                              {"permission":"bash","pattern":"git *","action":"allow"}])").toArray());
    // The project's own file remembers it, in the file's form, with a backup of what it held.
    EXPECT_EQ(contents(projectFile()), QByteArray("{\n"
                                                  "  \"model\" : \"p/m\",\n"
                                                  "  \"permission\" : {\n"
                                                  "    \"bash\" : {\n"
                                                  "      \"*\" : \"ask\",\n"
                                                  "      \"git *\" : \"allow\"\n"
                                                  "    }\n"
                                                  "  }\n"
                                                  "}\n"));
    // The backup holds the earlier bytes exactly, in their original compact layout, not a
    // reformatted copy.
    EXPECT_EQ(contents(projectFile() + u".bak-kestrel"_s), QByteArray(R"({"model":"p/m","permission":{"bash":"ask"}})"));
    // OpenCode's own "always" list differs from the scope, so the request is answered once;
    // then the covered requests of the session that are not high risk.
    EXPECT_EQ(replies(), (QList<Sent>{{"POST", target("asked"), test::json(R"({"reply":"once"})")},
                                      {"POST", target("low"), test::json(R"({"reply":"once"})")},
                                      {"POST", target("medium"), test::json(R"({"reply":"once"})")}}));
    QStringList left;
    for (const QJsonObject &p : pending)
        left.append(p.value(u"id").toString());
    // "high" matches the pattern but is too risky to be answered along with another request.
    // "mixed" also needs "npm test", which "git *" does not cover; "elsewhere" belongs to ses_2,
    // and "kind" is an edit request.
    EXPECT_EQ(left, (QStringList{u"high"_s, u"mixed"_s, u"elsewhere"_s, u"kind"_s}));
}

// What the kind's other commands get stays theirs, by how OpenCode merges the project's table
// with what its own configuration already gives the kind (its rules tried in order, the last
// match winning).
TEST_F(PermissionFlow, ARememberedGrantKeepsWhatTheLayersBelowGiveTheKind)
{
    const struct {
        const char *name;
        const char *merged; // OpenCode's merged "permission"
        const char *bash;   // the project's table afterwards
    } cases[] = {
        // A bare action is replaced by the project's table, so it is kept as the table's "*".
        {"a bare action", R"({"bash":"deny"})", R"({"*":"deny","git *":"allow"})"},
        // A table is merged with the project's: a "*" added after its "rm *" would ask about rm.
        {"a table of rules", R"({"bash":{"rm *":"deny"},"*":"ask"})", R"({"git *":"allow"})"},
        {"a table with its own catch-all", R"({"bash":{"*":"ask","rm *":"deny"}})", R"({"*":"ask","git *":"allow"})"},
    };
    // Answering removes requests from pending, so the full list is kept and put back for each
    // case; otherwise "asked" would be gone in the second round.
    const QList<QJsonObject> asked = pending;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pending = asked;
        // The file written by the previous case would otherwise be merged into this one and hide
        // what the merged configuration contributes.
        QFile::remove(projectFile());
        // Stands for the configuration OpenCode reports after merging its layers, which is where
        // the adapter learns what the kind already gets.
        fake.server.route("GET", u"/config"_s, FakeReply::json(QJsonObject{{u"permission"_s, test::json(c.merged)}}));
        const auto result = reply(u"asked"_s, u"always"_s, PermissionGrant{u"bash"_s, {u"git *"_s}, true});
        ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
        QFile file(projectFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The parsed table is compared rather than the text, so the layout of the file plays no
        // part here.
        EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object()[u"permission"_s][u"bash"_s].toObject(),
                  test::json(c.bash).toObject());
    }
}

TEST_F(PermissionFlow, AGrantMatchingOpenCodesOwnListIsSentAsAlways)
{
    // The scope equals the request's own "always" list, ["git status *"], so OpenCode's "always"
    // would remember the same thing and that word can be passed on. A wider scope such as "git *"
    // is answered with "once" instead.
    const auto result = reply(u"asked"_s, u"always"_s, PermissionGrant{u"bash"_s, {u"git status *"_s}, false});
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(QFile::exists(projectFile()));
    ASSERT_FALSE(replies().isEmpty());
    EXPECT_EQ(replies().first(), (Sent{"POST", target("asked"), test::json(R"({"reply":"always"})")}));
    // The session rule is written even when OpenCode is told "always" itself.
    EXPECT_EQ(session.writes(), 1);
}

TEST_F(PermissionFlow, ForgedGrantsAreRefusedBeforeAnythingIsWritten)
{
    // A high-risk request is offered no scope, so even a grant that repeats its exact command must
    // be refused.
    pending.append(test::object(R"({"id":"sudo","sessionID":"ses_1","permission":"bash","patterns":["sudo rm -rf /tmp/x"]})"));
    // Each grant asks to be remembered in the project file, so a check that came too late would
    // leave a trace in at least one of the places looked at below: the session's rules, the
    // replies or the file.
    const struct {
        const char *name;
        QString id;
        PermissionGrant grant;
        QString error;
    } cases[] = {
        {"a wider scope than offered", u"asked"_s, {u"bash"_s, {u"*"_s}, true},
         u"That choice can't be remembered for this request."_s},
        {"another permission kind", u"asked"_s, {u"edit"_s, {u"git *"_s}, true},
         u"That choice can't be remembered for this request."_s},
        {"a high-risk command, offered nothing", u"sudo"_s, {u"bash"_s, {u"sudo rm -rf /tmp/x"_s}, true},
         u"That choice can't be remembered for this request."_s},
        {"a request no longer pending", u"gone"_s, {u"bash"_s, {u"git *"_s}, true},
         u"OpenCode /permission: That request is no longer pending."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded requests are dropped for each case, so the check that no reply was sent
        // speaks for the current grant alone.
        fake.server.clearRequests();
        const auto result = reply(c.id, u"always"_s, c.grant);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(session.writes(), 0);
        EXPECT_TRUE(replies().isEmpty());
        EXPECT_FALSE(QFile::exists(projectFile()));
    }
}

TEST_F(PermissionFlow, RepliesWithoutAGrantSendOnlyTheWord)
{
    ASSERT_TRUE(reply(u"asked"_s, u"once"_s, std::nullopt).ok());
    // A rejection ignores any grant, and carries the message.
    ASSERT_TRUE(reply(u"low"_s, u"reject"_s, PermissionGrant{u"bash"_s, {u"*"_s}, true}, u"not now"_s).ok());
    // An empty message is treated like none: the expected body has no "message" key.
    ASSERT_TRUE(reply(u"medium"_s, u"reject"_s, std::nullopt, u""_s).ok());
    // No pending list was read and nothing was written.
    EXPECT_EQ(test::sent(fake.server),
              (QList<Sent>{{"POST", target("asked"), test::json(R"({"reply":"once"})")},
                           {"POST", target("low"), test::json(R"({"reply":"reject","message":"not now"})")},
                           {"POST", target("medium"), test::json(R"({"reply":"reject"})")}}));
    EXPECT_EQ(session.writes(), 0);
}

TEST_F(PermissionFlow, AnUnreadableProjectFileStopsTheReply)
{
    QDir().mkpath(project.path() + u"/.opencode"_s);
    {
        QFile broken(projectFile());
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // JSON has no comments, so the text can't be parsed. Writing a new version would lose the
        // user's comment, which is why the file must keep its bytes.
        broken.write("{ // mine\n}");
    }
    const auto result = reply(u"asked"_s, u"always"_s, PermissionGrant{u"bash"_s, {u"git *"_s}, true});
    ASSERT_FALSE(result.ok());
    // Only the start is compared; the detail after the parenthesis is left open.
    EXPECT_TRUE(result.error().message.startsWith(u"opencode.json isn't plain JSON ("_s));
    EXPECT_EQ(contents(projectFile()), QByteArray("{ // mine\n}"));
    // The session rule added before the file stays; OpenCode is not answered.
    EXPECT_EQ(session.writes(), 1);
    EXPECT_TRUE(replies().isEmpty());
}

TEST_F(PermissionFlow, AFailedCoveredAnswerDoesNotStopTheOthers)
{
    // "low" is the first covered request to be answered, so stopping at its failure would leave
    // "medium" without a reply.
    failingReplies = {u"low"_s};
    const auto result = reply(u"asked"_s, u"always"_s, PermissionGrant{u"bash"_s, {u"git *"_s}, false});
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result);
    // The three are "asked", "low" and "medium". The call still succeeds, because the request the
    // user replied to was answered.
    EXPECT_EQ(replies().size(), 3);
    EXPECT_EQ(replies().last().target, target("medium"));
}

TEST_F(PermissionFlow, AFailedReplyIsReported)
{
    // Here the request itself fails, not one covered by its grant, so the failure has to reach the
    // caller.
    failingReplies = {u"asked"_s};
    const auto result = reply(u"asked"_s, u"once"_s, std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, u"OpenCode /permission/asked/reply: HTTP 500, no details"_s);
}

} // namespace
} // namespace kestrel
