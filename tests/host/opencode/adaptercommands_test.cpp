/*
 * Checks how the adapter lists commands, runs the built-in ones and forwards the server's own.
 * Listing merges the /command reply with five built-ins; runBuiltin() turns a built-in into
 * requests on the session, while runCommand() reads the command list first and then posts to the
 * session's command route. The tests compare both the returned value and the recorded requests, so
 * an extra, missing or reordered request fails as surely as a wrong result. Refusals are checked
 * together with the absence of the request they should prevent.
 */
#include "adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;
using Builtin = OpenCodeAdapter::Builtin;

// Keeps list order, so comparing the result checks both the merge and the sorting while ignoring
// the other fields.
QStringList names(const QList<AgentCommand> &commands)
{
    QStringList out;
    for (const AgentCommand &c : commands)
        out.append(c.name);
    return out;
}

// A 200 with no body counts as an empty list. In the last case three named entries join five
// built-ins, but "undo" occurs in both, so seven names remain; the entry without a name is
// dropped.
TEST(OpenCodeCommands, TheServersCommandsWithTheBuiltinsByName)
{
    const struct {
        const char *name;
        FakeReply answer;
        QStringList expected;
    } cases[] = {
        {"empty list", FakeReply::json(QJsonArray{}),
         {u"redo"_s, u"share"_s, u"summarize"_s, u"undo"_s, u"unshare"_s}},
        {"empty body", FakeReply::empty(200), {u"redo"_s, u"share"_s, u"summarize"_s, u"undo"_s, u"unshare"_s}},
        {"upper case sorts first; a server undo replaces the built-in",
         FakeReply::json(test::json(R"([{"name":"apply"},{"name":"Zed"},{"name":"undo","source":"command"},{"description":"x"}])")),
         {u"Zed"_s, u"apply"_s, u"redo"_s, u"share"_s, u"summarize"_s, u"undo"_s, u"unshare"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        fake.server.route("GET", u"/command"_s, c.answer);
        const auto commands = test::await(fake.adapter.commands());
        ASSERT_TRUE(commands.ok());
        EXPECT_EQ(names(*commands), c.expected);
        EXPECT_EQ(test::sent(fake.server), (QList<Sent>{Sent{"GET", "/command"}}));
    }

    // Calls the decoder directly to check whole entries. After the merge the order is redo,
    // review, share, summarize, undo, unshare, which is why the server's undo sits at index 4.
    const QList<AgentCommand> decoded = OpenCodeAdapter::decodeCommands(test::json(
        R"([{"name":"review","description":"Review","source":"command","hints":["$1"],"subtask":true,"template":"t"},
            {"name":"undo","hints":"x"}])"));
    EXPECT_EQ(decoded.at(0), (AgentCommand{.name = u"redo"_s, .description = u"restore what undo reverted"_s,
                                           .source = u"session"_s}));
    EXPECT_EQ(decoded.at(1), (AgentCommand{.name = u"review"_s, .description = u"Review"_s, .source = u"command"_s,
                                           .hints = QStringList{u"$1"_s}, .subtask = true}));
    // The server's entry replaces the built-in whole: neither the built-in's description nor its
    // "session" source carries over. Hints that are not an array are ignored.
    EXPECT_EQ(decoded.at(4), AgentCommand{.name = u"undo"_s});
}

// Matching is case-sensitive, and an unknown name gives an empty value rather than some fallback
// built-in.
TEST(OpenCodeCommands, BuiltinNamesAreExact)
{
    EXPECT_EQ(OpenCodeAdapter::builtinFromRawValue(u"undo"), Builtin::undo);
    EXPECT_EQ(OpenCodeAdapter::builtinFromRawValue(u"Undo"), std::nullopt);
    EXPECT_EQ(OpenCodeAdapter::builtinFromRawValue(u"init"), std::nullopt);
    EXPECT_EQ(OpenCodeAdapter::rawValue(Builtin::unshare), u"unshare"_s);
}

// The session id "s 1" contains a space on purpose: it must appear percent-encoded in the request
// target, where "s%201" reads as "s", "%20", "1". Routes are registered with the plain, decoded
// path.
TEST(OpenCodeCommands, BuiltinsAgainstTheV1Api)
{
    // The project directory travels as a query parameter on every session request in the table.
    const QByteArray dir = "?directory=/p";
    // Undo reads the session, then its messages, and reverts the last user message that comes
    // before any existing revert mark. With messages m1, a1, m2, a2 and a mark at m2 it picks m1;
    // with the mark at m1 nothing is left. If the chosen user message has no id, undo stops there
    // instead of reaching back to an older one, which would revert more than the last exchange.
    const struct {
        const char *name;
        Builtin builtin;
        std::optional<QString> provider;
        std::optional<QString> model;
        QList<std::pair<QString, FakeReply>> routes; // "METHOD path"
        // Empty for a built-in that succeeds without any reply text, as summarize does.
        std::optional<QString> reply;
        // The complete list in order. The "Nothing to undo." cases end after the two GETs, which
        // shows that no revert was posted.
        QList<Sent> sent;
    } cases[] = {
        {"summarize", Builtin::summarize, u"p"_s, u"m"_s, {}, std::nullopt,
         {{"POST", "/session/s%201/summarize" + dir, test::json(R"({"providerID":"p","modelID":"m"})")}}},
        {"share with a link", Builtin::share, std::nullopt, std::nullopt,
         {{u"POST /session/s 1/share"_s, FakeReply::json(test::object(R"({"share":{"url":"https://x/s"}})"))}},
         u"Shared: https://x/s"_s, {{"POST", "/session/s%201/share" + dir, test::json("{}")}}},
        {"share without a link", Builtin::share, std::nullopt, std::nullopt,
         {{u"POST /session/s 1/share"_s, FakeReply::json(test::object(R"({"share":{}})"))}}, u"Session shared."_s,
         {{"POST", "/session/s%201/share" + dir, test::json("{}")}}},
        {"unshare", Builtin::unshare, std::nullopt, std::nullopt, {}, u"Session is private again."_s,
         {{"DELETE", "/session/s%201/share" + dir}}},
        {"undo reverts the last user message", Builtin::undo, std::nullopt, std::nullopt,
         {{u"GET /session/s 1/message"_s, FakeReply::json(test::json(R"([
             {"info":{"role":"user","id":"m1"}},{"info":{"role":"user","id":"m2"}},
             {"info":{"role":"assistant","id":"m3"}},{"parts":[]}])"))}},
         u"Reverted the last exchange."_s,
         {{"GET", "/session/s%201" + dir}, {"GET", "/session/s%201/message" + dir},
          {"POST", "/session/s%201/revert" + dir, test::json(R"({"messageID":"m2"})")}}},
        // The session still lists what the last undo reverted, marked on its record.
        {"undo after an undo reverts the exchange before", Builtin::undo, std::nullopt, std::nullopt,
         {{u"GET /session/s 1"_s, FakeReply::json(test::object(R"({"id":"s 1","revert":{"messageID":"m2"}})"))},
          {u"GET /session/s 1/message"_s, FakeReply::json(test::json(R"([
             {"info":{"role":"user","id":"m1"}},{"info":{"role":"assistant","id":"a1"}},
             {"info":{"role":"user","id":"m2"}},{"info":{"role":"assistant","id":"a2"}}])"))}},
         u"Reverted the last exchange."_s,
         {{"GET", "/session/s%201" + dir}, {"GET", "/session/s%201/message" + dir},
          {"POST", "/session/s%201/revert" + dir, test::json(R"({"messageID":"m1"})")}}},
        {"undo with every exchange reverted", Builtin::undo, std::nullopt, std::nullopt,
         {{u"GET /session/s 1"_s, FakeReply::json(test::object(R"({"id":"s 1","revert":{"messageID":"m1"}})"))},
          {u"GET /session/s 1/message"_s, FakeReply::json(test::json(R"([
             {"info":{"role":"user","id":"m1"}},{"info":{"role":"assistant","id":"a1"}}])"))}},
         u"Nothing to undo."_s, {{"GET", "/session/s%201" + dir}, {"GET", "/session/s%201/message" + dir}}},
        {"undo without a user message", Builtin::undo, std::nullopt, std::nullopt,
         {{u"GET /session/s 1/message"_s, FakeReply::json(test::json(R"([{"info":{"role":"assistant","id":"a"}}])"))}},
         u"Nothing to undo."_s, {{"GET", "/session/s%201" + dir}, {"GET", "/session/s%201/message" + dir}}},
        {"undo whose last user message has no id", Builtin::undo, std::nullopt, std::nullopt,
         {{u"GET /session/s 1/message"_s, FakeReply::json(test::json(R"([{"info":{"role":"user","id":"ok"}},{"info":{"role":"user"}}])"))}},
         u"Nothing to undo."_s, {{"GET", "/session/s%201" + dir}, {"GET", "/session/s%201/message" + dir}}},
        {"redo", Builtin::redo, std::nullopt, std::nullopt, {}, u"Restored."_s,
         {{"POST", "/session/s%201/unrevert" + dir, test::json("{}")}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        // Routes are optional: unshare and redo register none and are still expected to succeed.
        // The undo cases without a session route show that a session with no revert mark is
        // handled as well.
        for (const auto &[route, reply] : c.routes) {
            // The path itself may hold a space, so only the first piece of the split is used, as
            // the method. For "GET /session/s 1" that is "GET", and mid(4) returns the whole
            // "/session/s 1".
            const auto parts = route.split(u' ');
            fake.server.route(parts[0].toLatin1(), route.mid(parts[0].size() + 1), reply);
        }
        const auto result = test::await(fake.adapter.runBuiltin(c.builtin, u"s 1"_s, u"/p"_s, c.provider, c.model));
        ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
        EXPECT_EQ(*result, c.reply);
        EXPECT_EQ(test::sent(fake.server), c.sent);
    }
}

// A provider without a model is not enough. The refusal happens before anything is sent, hence the
// empty request list.
TEST(OpenCodeCommands, SummarizeNeedsAModel)
{
    test::FakeOpenCode fake;
    const auto result = test::await(fake.adapter.runBuiltin(Builtin::summarize, u"s"_s, u"/p"_s, u"p"_s, std::nullopt));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), u"OpenCode /summarize: No model configured."_s);
    EXPECT_TRUE(fake.server.requests().isEmpty());
}

TEST(OpenCodeCommands, RunCommandSendsTheServersCommand)
{
    // One fake serves all cases here, so its routes are set once and stay valid through the loop.
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/command"_s, FakeReply::json(test::json(R"([{"name":"review","source":"command"}])")));
    // The data is the eight-byte PNG signature followed by four '0' characters. These are digits,
    // not null bytes, so building the QByteArray from a C string does not cut it short.
    const Attachment image{.id = u"a"_s, .name = u"shot.png"_s, .mime = u"image/png"_s,
                           .data = QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n0000").toBase64())};
    const struct {
        const char *name;
        // Provider and model only count as a pair: with "p" and no model, the body is the same as
        // in the bare case.
        std::optional<QString> provider;
        std::optional<QString> model;
        QList<Attachment> attachments;
        std::optional<QString> agent;
        // Null selects the field-by-field checks below, since the attachment's URL depends on the
        // encoded image and is easier to build than to spell out.
        const char *body;
    } cases[] = {
        {"bare", std::nullopt, std::nullopt, {}, std::nullopt, R"({"command":"review","arguments":""})"},
        {"a provider but no model", u"p"_s, std::nullopt, {}, std::nullopt, R"({"command":"review","arguments":""})"},
        {"model, agent and an image", u"p"_s, u"m/x"_s, {image}, u"plan"_s, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the count below would grow from case to case, reaching 4 in the second
        // instead of 2.
        fake.server.clearRequests();
        const auto result = test::await(fake.adapter.runCommand(u"s"_s, u"/p"_s, u"review"_s, QString(), c.provider,
                                                                c.model, c.attachments, c.agent));
        ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
        // The first request fetches the command list to confirm that the name exists; the second
        // is the actual post, so last() is the one to inspect.
        ASSERT_EQ(fake.server.requests().size(), 2);
        const test::FakeRequest &post = fake.server.requests().last();
        EXPECT_EQ(post.target, "/session/s/command?directory=/p");
        if (c.body) {
            // The null QString passed as arguments must arrive as an empty string, not as null or
            // a missing key.
            EXPECT_EQ(post.json(), test::json(c.body));
        } else {
            const QJsonObject body = post.json().toObject();
            // "p" and "m/x" join to "p/m/x". Splitting at the first slash recovers both parts,
            // even though the model id has a slash of its own.
            EXPECT_EQ(body.value(u"model"), u"p/m/x"_s);
            EXPECT_EQ(body.value(u"agent"), u"plan"_s);
            const QJsonObject part = body.value(u"parts").toArray().first().toObject();
            EXPECT_EQ(part.value(u"type"), u"file"_s);
            // The attachment already holds base64, so its text goes into the data URL unchanged;
            // encoding it again would corrupt the image.
            EXPECT_EQ(part.value(u"url"), QString(u"data:image/png;base64,"_s + image.data));
        }
    }
}

TEST(OpenCodeCommands, RunCommandRefusals)
{
    test::FakeOpenCode fake;
    // "review" is known to the server, so the second refusal below can only come from the
    // attachment, not from the name.
    fake.server.route("GET", u"/command"_s, FakeReply::json(test::json(R"([{"name":"review"}])")));
    // A built-in is listed but never sent to the command route.
    const auto builtin = test::await(
        fake.adapter.runCommand(u"s"_s, u"/p"_s, u"undo"_s, QString(), std::nullopt, std::nullopt, {}, std::nullopt));
    ASSERT_FALSE(builtin.ok());
    EXPECT_EQ(builtin.error().description(), u"No command named \"/undo\" in OpenCode on this Mac."_s);
    // Not transient, because repeating the call with the same name would meet the same refusal.
    EXPECT_FALSE(builtin.error().isTransient());

    // The space and the exclamation mark lie outside the base64 alphabet, and the type is neither
    // text, image nor PDF.
    const Attachment unreadable{.id = u"b"_s, .name = u"blob.bin"_s, .mime = u"application/octet-stream"_s,
                                .data = u"not base64!"_s};
    const auto refused = test::await(fake.adapter.runCommand(u"s"_s, u"/p"_s, u"review"_s, QString(), std::nullopt,
                                                             std::nullopt, {unreadable}, std::nullopt));
    ASSERT_FALSE(refused.ok());
    // The kind sets a bad attachment apart from other failures, and the message names the file so
    // the user knows which one to remove.
    EXPECT_EQ(refused.error().kind, AdapterError::Kind::attachment);
    EXPECT_EQ(refused.error().description(),
              u"blob.bin isn't something the model can read. Send text files, images, or PDFs."_s);
    // Covers both calls above: each was refused before anything reached the command route.
    EXPECT_EQ(fake.server.requestsTo(u"/session/s/command"_s).size(), 0);
}

} // namespace
} // namespace kestrel
