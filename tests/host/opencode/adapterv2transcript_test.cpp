// v2 transcripts: message pages, the v1 shape they are read in, the diffs of the newest
// exchanges, and undo's choice of the exchange to revert.
#include "adaptertesting.h"
#include "support/undosteps.h"


namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::FakeRequest;

// Every case works on one session id, "s", which is also the key under which the fake holds
// messages and diffs. Being a plain struct and not a gtest fixture, it can be built afresh for
// each row of a table, so request counts start from zero in every row.
struct V2 : test::StrictV2 {
    V2() : StrictV2(u"s"_s) {}

    // n exchanges of a user prompt, an answer and the idle that closes it.
    void exchanges(int n)
    {
        // Ids carry the exchange number, so n = 2 gives u0, a0, i0, u1, a1, i1. Tests rely on this
        // pattern when they name a prompt by its id.
        QJsonArray list;
        for (int i = 0; i < n; ++i) {
            const QString id = QString::number(i);
            list.append(QJsonObject{{u"id"_s, QString(u"u"_s + id)}, {u"type"_s, u"user"_s}, {u"text"_s, QString(u"prompt "_s + id)}});
            list.append(QJsonObject{{u"id"_s, QString(u"a"_s + id)}, {u"type"_s, u"assistant"_s}, {u"content"_s, QJsonArray()}});
            list.append(QJsonObject{{u"id"_s, QString(u"i"_s + id)}, {u"type"_s, u"idle"_s}});
            // Diffs are stored under the prompt's id because that is what the adapter sends as
            // "from" when it asks for an exchange's diffs.
            fake.diffs[u"s"_s].insert(u"u"_s + id, test::json(R"([{"file":"f","additions":1}])").toArray());
        }
        fake.messages.insert(u"s"_s, list);
    }
};

TEST(OpenCodeV2Transcript, FollowsThePagesTheServerAnnounces)
{
    // The request counts follow from the sizes: 201 messages at 200 a page need two requests, and
    // 120 at 50 need three (50, 50, 20). With exactly 200 the only page is full and still no
    // second request may follow, so a full page alone is no sign that more is to come.
    const struct {
        const char *name;
        int messages;
        int pageSize;
        int requests;
    } cases[] = {
        {"one short page", 199, 200, 1},
        {"exactly one full page", 200, 200, 1},
        {"a second page", 201, 200, 2},
        {"a server with smaller pages", 120, 50, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        V2 v2;
        v2.fake.pageSize = c.pageSize;
        QJsonArray list;
        for (int i = 0; i < c.messages; ++i)
            list.append(QJsonObject{{u"id"_s, QString(u"m"_s + QString::number(i))}, {u"type"_s, u"assistant"_s}});
        v2.fake.messages.insert(u"s"_s, list);
        const auto messages = test::await(v2.adapter.messagesV2(u"s"_s));
        ASSERT_TRUE(messages.ok()) << messages.error().description().toStdString();
        ASSERT_EQ(messages->size(), c.messages);
        // The size alone would not show pages put together in the wrong order; with 120 messages
        // the last id has to be m119.
        EXPECT_EQ(messages->last().value(u"id").toString(), u"m"_s + QString::number(c.messages - 1));
        const auto pages = v2.server.requestsTo(u"/api/session/s/message"_s);
        EXPECT_EQ(pages.size(), c.requests);
        if (pages.size() > 1) {
            // The cursor is the fake's own text, "after #50" for pages of 50, sent back
            // percent-encoded. A bare "#" would begin the URL's fragment and never reach the
            // server. The limit stays 200 even where the server hands out fewer.
            EXPECT_EQ(pages[1].target, "/api/session/s/message?limit=200&cursor=after%20%23" + QByteArray::number(c.pageSize));
        }
        EXPECT_TRUE(v2.fake.refused().isEmpty());
    }
}

TEST(OpenCodeV2Transcript, UndoRevertsTheNewestExchangeWhateverThePageSize)
{
    const struct {
        const char *name;
        const char *tail; // what follows the exchanges
        const char *expected;
    } cases[] = {
        {"the last message is an answer", R"([{"id":"last","type":"user"},{"id":"ans","type":"assistant"}])", "last"},
        {"only answers and idles", "[]", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        V2 v2;
        // The first case makes 42 messages, so at 7 a page the prompt "last" (index 40) is found
        // on the sixth page. An undo that read just the first page would pick an older prompt.
        v2.fake.pageSize = 7;
        QJsonArray list;
        // A null expected id also means that the transcript gets no user message at all.
        if (c.expected) {
            for (int i = 0; i < 20; ++i)
                list.append(QJsonObject{{u"id"_s, QString(u"u"_s + QString::number(i))}, {u"type"_s, u"user"_s}});
        }
        // Odd numbers are idles, so x19 closes the exchange before the tail and "last" opens one
        // of its own.
        for (int i = 0; i < 20; ++i)
            list.append(QJsonObject{{u"id"_s, QString(u"x"_s + QString::number(i))}, {u"type"_s, i % 2 ? u"idle"_s : u"assistant"_s}});
        for (const QJsonValue &m : test::json(c.tail).toArray())
            list.append(m);
        v2.fake.messages.insert(u"s"_s, list);
        const auto reply = test::await(v2.adapter.runBuiltin(OpenCodeAdapter::Builtin::undo, u"s"_s, u"/d"_s, {}, {}));
        ASSERT_TRUE(reply.ok());
        const auto staged = v2.server.requestsTo(u"/api/session/s/revert/stage"_s);
        // Having nothing to undo is a successful reply with its own text, and the server must not
        // be asked to stage a revert.
        if (!c.expected) {
            EXPECT_EQ(*reply, u"Nothing to undo."_s);
            EXPECT_TRUE(staged.isEmpty());
            continue;
        }
        EXPECT_EQ(*reply, u"Reverted the last exchange."_s);
        ASSERT_EQ(staged.size(), 1);
        EXPECT_EQ(staged.first().json(), test::json(QByteArray(R"({"messageID":")" + QByteArray(c.expected) + R"(","files":true})").constData()));
    }
}

// A v2 session marks where undo reverted it: the transcript holds the exchanges before that,
// one fewer for each undo, and redo brings them back.
TEST(OpenCodeV2Transcript, UndoAndRedoChangeWhatTheTranscriptHolds)
{
    V2 v2;
    v2.exchanges(3);
    EXPECT_EQ(test::heldPrompts(v2.adapter, u"s"_s, u"/d"_s), (QStringList{u"prompt 0"_s, u"prompt 1"_s, u"prompt 2"_s}));
    using Builtin = OpenCodeAdapter::Builtin;
    // Each step holds the command, its reply and the prompts left afterwards. The two undos go
    // back one exchange at a time, while the single redo brings back both.
    test::runUndoSteps(v2.adapter, u"s"_s, u"/d"_s,
                       {{Builtin::undo, u"Reverted the last exchange."_s, {u"prompt 0"_s, u"prompt 1"_s}},
                        {Builtin::undo, u"Reverted the last exchange."_s, {u"prompt 0"_s}},
                        {Builtin::redo, u"Restored."_s, {u"prompt 0"_s, u"prompt 1"_s, u"prompt 2"_s}}});
    const auto staged = v2.server.requestsTo(u"/api/session/s/revert/stage"_s);
    ASSERT_EQ(staged.size(), 2);
    // The second undo has to start from what the first one left: it names u1, not u2 again.
    EXPECT_EQ(staged[1].json(), test::json(R"({"messageID":"u1","files":true})"));
    EXPECT_TRUE(v2.fake.refused().isEmpty());
}

TEST(OpenCodeV2Transcript, ReadsInTheV1Shape)
{
    V2 v2;
    // The input mixes ordinary messages with gaps: a prompt without text, a tool without an id,
    // parts of unknown or no type, a content entry that is a number, a model without a provider,
    // and a message without an id.
    v2.fake.messages.insert(u"s"_s, test::json(R"([
        {"id":"u1","type":"user","text":"hello"},
        {"id":"u2","type":"user"},
        {"id":"M","type":"assistant","model":{"providerID":"p","id":"m"},"tokens":{"input":3},"content":[
            {"type":"text","text":"a"},
            {"type":"tool","id":"call_1","name":"read","state":{"status":"completed","input":{"path":"/x"},"metadata":{}}},
            {"type":"text","text":"b"},
            {"type":"reasoning","text":"r"},
            {"type":"step"},
            {"type":"tool","name":"bash","state":{"status":"streaming"}},
            {"text":"no type"}]},
        {"id":"M2","type":"assistant","model":{"id":"only"},"content":[1]},
        {"id":"i","type":"idle"},
        {"type":"user","text":"no id"}
    ])").toArray());
    const auto transcript = test::await(v2.adapter.transcript(u"s"_s, std::nullopt));
    ASSERT_TRUE(transcript.ok());
    // Ids are made up per message and part type, counting from 0. The bash tool becomes M:tool:1
    // because the read tool counts as number 0 although it has its own id. Also checked are
    // "streaming" turning into "pending", "path" gaining a "filePath" twin, and empty metadata
    // being dropped.
    EXPECT_EQ(*transcript, test::objects(R"([
        {"info":{"id":"u1","role":"user"},"parts":[{"type":"text","id":"u1:text","text":"hello"}]},
        {"info":{"id":"u2","role":"user"},"parts":[{"type":"text","id":"u2:text","text":""}]},
        {"info":{"id":"M","role":"assistant","providerID":"p","modelID":"m","tokens":{"input":3}},"parts":[
            {"type":"text","id":"M:text:0","text":"a"},
            {"type":"tool","id":"call_1","tool":"read","state":{"status":"completed","input":{"path":"/x","filePath":"/x"}}},
            {"type":"text","id":"M:text:1","text":"b"},
            {"type":"reasoning","id":"M:reasoning:0","text":"r"},
            {"type":"tool","id":"M:tool:1","tool":"bash","state":{"status":"pending"}}]},
        {"info":{"id":"M2","role":"assistant","modelID":"only"},"parts":[]}
    ])"));
    // The first prompt of the only exchange was asked for its diffs, and had none.
    EXPECT_EQ(v2.server.requestsTo(u"/api/session/s/diff"_s).size(), 1);
    // No idle stands between u1 and u2, so they share an exchange and u1 alone is asked about. The
    // prompt after the idle has no id to ask with.
    EXPECT_EQ(v2.server.requestsTo(u"/api/session/s/diff"_s).first().target, "/api/session/s/diff?from=u1");
}

TEST(OpenCodeV2Transcript, TheNewestThirtyExchangesCarryTheirDiffs)
{
    V2 v2;
    v2.exchanges(45);
    // One exchange's diffs fail; it simply has none.
    v2.fake.override = [](const FakeRequest &r) -> std::optional<FakeReply> {
        // Returning nullopt for everything else leaves the fake's normal answer in place.
        if (r.path == u"/api/session/s/diff" && r.queryValue(u"from") == u"u40"_s)
            return FakeReply::text("no", 500);
        return std::nullopt;
    };
    const auto transcript = test::await(v2.adapter.transcript(u"s"_s, std::nullopt));
    ASSERT_TRUE(transcript.ok());
    QStringList withDiffs;
    for (const QJsonObject &message : *transcript) {
        const QJsonObject info = message.value(u"info").toObject();
        if (info.contains(u"summary"))
            withDiffs.append(info.value(u"id").toString());
    }
    QStringList expected;
    // Of 45 exchanges the newest thirty are 15 to 44. All thirty are asked for, but u40 answers
    // 500, which leaves 29 with a summary and does not fail the transcript.
    for (int i = 15; i < 45; ++i) {
        if (i != 40)
            expected.append(u"u"_s + QString::number(i));
    }
    EXPECT_EQ(withDiffs, expected);
    EXPECT_EQ(v2.server.requestsTo(u"/api/session/s/diff"_s).size(), 30);
    EXPECT_EQ(OpenCodeAdapter::messageDiffs(*transcript).size(), 29);
}

TEST(OpenCodeV2Transcript, ExchangesOpenAfterEachIdle)
{
    // An exchange starts at its first prompt and lasts until an idle, so b shares a's exchange and
    // c opens the next. If that first prompt has no id, the exchange yields no start at all; the
    // following prompt does not stand in for it.
    const struct {
        const char *name;
        const char *messages;
        QStringList starts;
    } cases[] = {
        {"two prompts in one exchange", R"([{"id":"a","type":"user"},{"id":"b","type":"user"},{"type":"idle"},{"id":"c","type":"user"}])",
         {u"a"_s, u"c"_s}},
        {"a first prompt without an id", R"([{"type":"user"},{"id":"b","type":"user"}])", {}},
        {"no closing idle", R"([{"type":"idle"},{"id":"x","type":"assistant"},{"id":"y","type":"user"}])", {u"y"_s}},
        {"untyped messages are skipped", R"([{"id":"a"},{"id":"b","type":"user"}])", {u"b"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenCodeAdapter::exchangeStartIDs(test::objects(c.messages)), c.starts);
    }
}

} // namespace
} // namespace kestrel
