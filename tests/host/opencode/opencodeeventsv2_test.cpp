// v2 events rewritten into the v1 shape: each case feeds a fresh translator a sequence of v2
// events and compares everything it gives back, in order.
#include "adaptertesting.h"

#include "host/opencode/opencodeeventstream.h"
#include "host/opencode/eventstreamhub.h"
#include "host/opencode/v2/opencodeeventsv2.h"
#include "support/manualtimers.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// One v2 event can become none, one or several v1 events, so the lists are joined into one flat
// list; comparing that against the expected list catches a dropped event, an extra one or a
// swapped order. The translator comes in by reference because it remembers things between events
// (block numbers, tool names, models), so the events of a case have to run through the same one,
// in the order they are written.
QList<QJsonObject> translateAll(OpenCodeEventsV2 &translator, const char *events)
{
    QList<QJsonObject> out;
    for (const QJsonObject &event : test::objects(events))
        out.append(translator.translate(event));
    return out;
}

// Block ids hold most of the subtlety in these cases. If the message's first step was seen, blocks
// are counted per kind: ordinals 0 (text), 1 (reasoning) and 3 (text) become M:text:0,
// M:reasoning:0 and M:text:1, and naming ordinal 3 again gives M:text:1 again. If no step was
// seen, the server's ordinal is used as it is, so ordinal 2 gives M:text:2. A step that arrives
// later switches the same block from M:text:3 to M:text:0, and an event from session T naming
// message M gets that number too.
TEST(OpenCodeEventsV2, GivesTheV1Events)
{
    // Tool cases rest on what the translator keeps per call. The name and input given at the start
    // are repeated on later updates that lack them, with path copied to filePath for read. Success
    // ends that memory, which is why the failed event after it for c1 has neither tool nor input.
    // Progress becomes a part update when it carries metadata such as a child sessionId; without
    // metadata it passes through under its own type. A call without an id gives nothing.
    const struct {
        const char *name;
        // A JSON array of v2 events, with their payload under data. Some rows end with sparse or
        // malformed events on purpose: an empty data object, a missing id, a numeric type or
        // title, an array where an object belongs. They pin down what falls back to a default,
        // what is left out and what yields no event.
        const char *events;
        // A JSON array in the v1 shape, with the payload under properties. The comparison is
        // exact: QJsonObject treats a null member and an absent one as different, so sessionID
        // null in an idle event and no sessionID in a tool part are both deliberate. One input may
        // need several entries here: a failed execution gives session.error and then session.idle,
        // while the v2 session.idle and session.status give none, so five execution ends make
        // eight events.
        const char *expected;
    } cases[] = {
        {"text and reasoning deltas",
         R"([{"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":2,"delta":"D"}},
             {"type":"session.reasoning.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":2,"delta":"R"}},
             {"type":"session.text.delta","data":{}}])",
         R"([{"type":"message.part.delta","properties":{"sessionID":"S","messageID":"M","partID":"M:text:2","field":"text","delta":"D"}},
             {"type":"message.part.delta","properties":{"sessionID":"S","messageID":"M","partID":"M:reasoning:2","field":"text","delta":"R"}},
             {"type":"message.part.delta","properties":{"sessionID":null,"messageID":"","partID":":text:0","field":"text","delta":""}}])"},
        {"blocks of a message seen from its first step are numbered by kind",
         R"([{"type":"session.step.started","data":{"sessionID":"S","assistantMessageID":"M"}},
             {"type":"session.text.started","data":{"sessionID":"S","assistantMessageID":"M","ordinal":0}},
             {"type":"session.reasoning.started","data":{"sessionID":"S","assistantMessageID":"M","ordinal":1}},
             {"type":"session.text.started","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"text":"t"}},
             {"type":"session.text.ended","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"text":"done"}}])",
         R"([{"type":"message.updated","properties":{"info":{"id":"M","role":"assistant","sessionID":"S"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"text","id":"M:text:0","text":"","sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"reasoning","id":"M:reasoning:0","text":"","sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"text","id":"M:text:1","text":"t","sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"text","id":"M:text:1","text":"done","sessionID":"S","messageID":"M"}}}])"},
        {"a block named again after its message's first step, and from another session",
         R"([{"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"delta":"a"}},
             {"type":"session.step.started","data":{"sessionID":"S","assistantMessageID":"M"}},
             {"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"delta":"b"}},
             {"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"delta":"c"}},
             {"type":"session.text.delta","data":{"sessionID":"T","assistantMessageID":"M","ordinal":3,"delta":"d"}}])",
         R"([{"type":"message.part.delta","properties":{"sessionID":"S","messageID":"M","partID":"M:text:3","field":"text","delta":"a"}},
             {"type":"message.updated","properties":{"info":{"id":"M","role":"assistant","sessionID":"S"}}},
             {"type":"message.part.delta","properties":{"sessionID":"S","messageID":"M","partID":"M:text:0","field":"text","delta":"b"}},
             {"type":"message.part.delta","properties":{"sessionID":"S","messageID":"M","partID":"M:text:0","field":"text","delta":"c"}},
             {"type":"message.part.delta","properties":{"sessionID":"T","messageID":"M","partID":"M:text:0","field":"text","delta":"d"}}])"},
        {"the model of a message's steps",
         R"([{"type":"session.step.started","data":{"sessionID":"S","assistantMessageID":"M","model":{"providerID":"P","id":"X"}}},
             {"type":"session.step.ended","data":{"sessionID":"S","assistantMessageID":"M","tokens":{"input":1}}},
             {"type":"session.step.ended","data":{"assistantMessageID":"other"}}])",
         R"([{"type":"message.updated","properties":{"info":{"id":"M","role":"assistant","sessionID":"S","providerID":"P","modelID":"X"}}},
             {"type":"message.updated","properties":{"info":{"id":"M","role":"assistant","sessionID":"S","providerID":"P","modelID":"X","tokens":{"input":1}}}},
             {"type":"message.updated","properties":{"info":{"id":"other","role":"assistant","sessionID":null}}}])"},
        {"a tool call's lifecycle keeps its name and input",
         R"([{"type":"session.tool.input.started","data":{"sessionID":"S","assistantMessageID":"M","id":"c1","name":"read","input":{"path":"/f"}}},
             {"type":"session.tool.called","data":{"sessionID":"S","assistantMessageID":"M","id":"c1","metadata":{}}},
             {"type":"session.tool.progress","data":{"sessionID":"S","assistantMessageID":"M","id":"c1"}},
             {"type":"session.tool.success","data":{"sessionID":"S","assistantMessageID":"M","id":"c1","metadata":{"lines":3}}},
             {"type":"session.tool.failed","data":{"sessionID":"S","assistantMessageID":"M","id":"c1"}},
             {"type":"session.tool.called","data":{"name":"x"}}])",
         R"([{"type":"message.part.updated","properties":{"part":{"type":"tool","id":"c1","tool":"read","state":{"status":"pending","input":{"path":"/f","filePath":"/f"}},"sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"c1","tool":"read","state":{"status":"running","input":{"path":"/f","filePath":"/f"}},"sessionID":"S","messageID":"M"}}},
             {"type":"session.tool.progress","properties":{"sessionID":"S","assistantMessageID":"M","id":"c1"}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"c1","tool":"read","state":{"status":"completed","input":{"path":"/f","filePath":"/f"},"metadata":{"lines":3}},"sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"c1","state":{"status":"error"},"sessionID":"S","messageID":"M"}}}])"},
        {"a subagent's progress updates its part",
         R"([{"type":"session.tool.called","data":{"assistantMessageID":"M","id":"t","name":"task","input":{}}},
             {"type":"session.tool.progress","data":{"assistantMessageID":"M","id":"t","metadata":{"sessionId":"child"}}}])",
         R"([{"type":"message.part.updated","properties":{"part":{"type":"tool","id":"t","tool":"task","state":{"status":"running","input":{}},"messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"t","tool":"task","state":{"status":"running","input":{},"metadata":{"sessionId":"child"}},"messageID":"M"}}}])"},
        {"todos follow a todo tool's call",
         R"([{"type":"session.tool.called","data":{"sessionID":"S","assistantMessageID":"M","id":"td","name":"todowrite","input":{"todos":[{"content":"a"}]}}},
             {"type":"session.tool.called","data":{"sessionID":"S","assistantMessageID":"M","id":"td2","name":"todo","input":{}}}])",
         R"([{"type":"message.part.updated","properties":{"part":{"type":"tool","id":"td","tool":"todowrite","state":{"status":"running","input":{"todos":[{"content":"a"}]}},"sessionID":"S","messageID":"M"}}},
             {"type":"todo.updated","properties":{"sessionID":"S","todos":[{"content":"a"}]}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"td2","tool":"todo","state":{"status":"running","input":{}},"sessionID":"S","messageID":"M"}}}])"},
        {"a shell that goes on in the background",
         R"([{"type":"session.tool.called","data":{"sessionID":"S","assistantMessageID":"M","id":"b","name":"bash","input":{"command":"npm start"}}},
             {"type":"session.tool.success","data":{"sessionID":"S","assistantMessageID":"M","id":"b","metadata":{"status":"running","shellID":"sh1"}}},
             {"type":"session.tool.success","data":{"sessionID":"S","assistantMessageID":"M","id":"b2","name":"shell","metadata":{"status":"exited","shellID":"sh2"}}}])",
         R"([{"type":"message.part.updated","properties":{"part":{"type":"tool","id":"b","tool":"bash","state":{"status":"running","input":{"command":"npm start"}},"sessionID":"S","messageID":"M"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"b","tool":"bash","state":{"status":"completed","input":{"command":"npm start"},"metadata":{"status":"running","shellID":"sh1"}},"sessionID":"S","messageID":"M"}}},
             {"type":"shell.backgrounded","properties":{"sessionID":"S","shellID":"sh1","command":"npm start"}},
             {"type":"message.part.updated","properties":{"part":{"type":"tool","id":"b2","tool":"shell","state":{"status":"completed","metadata":{"status":"exited","shellID":"sh2"}},"sessionID":"S","messageID":"M"}}}])"},
        {"a queued prompt and one that is not the user's",
         R"([{"type":"session.inbox.enqueued","data":{"sessionID":"S","inboxID":"in1","item":{"type":"user","payload":{"text":"also this"}}}},
             {"type":"session.inbox.enqueued","data":{"sessionID":"S","inboxID":"in2","item":{"type":"system"}}},
             {"type":"session.inbox.enqueued","data":{"sessionID":"S","item":{"type":"user"}}}])",
         R"([{"type":"message.updated","properties":{"info":{"id":"in1","role":"user","sessionID":"S"}}},
             {"type":"message.part.updated","properties":{"part":{"type":"text","id":"in1:text","text":"also this","sessionID":"S","messageID":"in1"}}},
             {"type":"session.inbox.enqueued","properties":{"sessionID":"S","inboxID":"in2","item":{"type":"system"}}},
             {"type":"session.inbox.enqueued","properties":{"sessionID":"S","item":{"type":"user"}}}])"},
        {"execution ends",
         R"([{"type":"session.execution.failed","data":{"sessionID":"S","error":{"type":"RateLimit","status":429}}},
             {"type":"session.execution.failed","data":{"sessionID":"S","error":{"message":"bad key"}}},
             {"type":"session.execution.failed","data":{}},
             {"type":"session.execution.succeeded","data":{"sessionID":"S"}},
             {"type":"session.execution.interrupted","data":{"sessionID":"S"}},
             {"type":"session.idle","data":{"sessionID":"S"}},
             {"type":"session.status","data":{"sessionID":"S"}}])",
         R"([{"type":"session.error","properties":{"sessionID":"S","error":{"name":"RateLimit 429","data":{"message":"RateLimit 429"}}}},
             {"type":"session.idle","properties":{"sessionID":"S"}},
             {"type":"session.error","properties":{"sessionID":"S","error":{"name":"Error","data":{"message":"bad key"}}}},
             {"type":"session.idle","properties":{"sessionID":"S"}},
             {"type":"session.error","properties":{"sessionID":null,"error":{"name":"Error","data":{"message":"Error"}}}},
             {"type":"session.idle","properties":{"sessionID":null}},
             {"type":"session.idle","properties":{"sessionID":"S"}},
             {"type":"session.idle","properties":{"sessionID":"S"}}])"},
        {"permissions and forms",
         R"([{"type":"permission.asked","data":{"id":"p1","sessionID":"S","action":"edit","resource":["a.txt"],"save":["*"]}},
             {"type":"permission.replied","data":{"sessionID":"S","id":"p1"}},
             {"type":"form.created","data":{"sessionID":"S","form":{"id":"f","sessionID":"S","fields":[{"key":"k","type":"boolean","title":"Go?"}]}}},
             {"type":"form.created","data":{"form":{"id":"g","fields":[{"key":"k","type":"date"}]}}},
             {"type":"form.replied","data":{"sessionID":"S"}},
             {"type":"form.cancelled","data":{}}])",
         R"([{"type":"permission.asked","properties":{"id":"p1","sessionID":"S","permission":"edit","patterns":["a.txt"],"always":["*"]}},
             {"type":"permission.replied","properties":{"sessionID":"S"}},
             {"type":"question.asked","properties":{"id":"f","sessionID":"S","questions":[{"question":"Go?","header":"Go?","options":[{"label":"Yes"},{"label":"No"}],"multiple":false,"custom":false}]}},
             {"type":"question.replied","properties":{"sessionID":"S"}},
             {"type":"question.replied","properties":{"sessionID":null}}])"},
        {"sessions and usage",
         R"([{"type":"session.created","data":{"sessionID":"C","title":"child","parentID":"S"}},
             {"type":"session.renamed","data":{"sessionID":"S","title":7,"parentID":null}},
             {"type":"session.usage.updated","data":{"sessionID":"S","cost":0.25}},
             {"type":"session.usage.updated","data":{"sessionID":"S"}}])",
         R"([{"type":"session.created","properties":{"info":{"id":"C","title":"child","parentID":"S"}}},
             {"type":"session.updated","properties":{"info":{"id":"S"}}},
             {"type":"session.updated","properties":{"info":{"id":"S","cost":0.25}}},
             {"type":"session.updated","properties":{"info":{"id":"S","cost":null}}}])"},
        {"what it does not know passes through",
         R"([{"type":"file.edited","data":{"file":"a"}},{"type":"vcs.changed","data":[1]},{"data":{}},{"type":3}])",
         R"([{"type":"file.edited","properties":{"file":"a"}},{"type":"vcs.changed","properties":{}}])"},
    };
    for (const auto &c : cases) {
        // The rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        // Built anew inside the loop: the rows reuse ids such as S and M, and block numbers or a
        // model remembered from one row would change the ids and infos of the next.
        OpenCodeEventsV2 translator;
        EXPECT_EQ(translateAll(translator, c.events), test::objects(c.expected));
    }
}

// One compaction reaches every open stream (a turn's and the desktop's watch of the same
// session); each stream has its own translator, and all of them must name it alike, also one
// that has seen other compactions before, or joins after the start.
TEST(OpenCodeEventsV2, EveryStreamNamesOneCompactionAlike)
{
    // Reduces the translated events to the part ids they name, which is the part of the output
    // this test is about. The translator is passed in so that a caller can go on with one that has
    // already seen other events.
    const auto partIds = [](OpenCodeEventsV2 &translator, const QList<QJsonObject> &events) {
        QStringList out;
        for (const QJsonObject &event : events) {
            for (const QJsonObject &v1 : translator.translate(event)) {
                const QJsonObject props = v1.value(u"properties").toObject();
                // An updated part carries its id inside part, a delta carries it as partID. An
                // event with neither adds an empty string instead of being skipped, so an
                // unexpected event still shows up as a mismatch.
                out.append(props.contains(u"part") ? props[u"part"][u"id"].toString() : props[u"partID"].toString());
            }
        }
        return out;
    };
    const struct {
        const char *name;
        const char *events; // started, delta, ended
        // The id expected on the start, the delta and the end alike. The rows show where the last
        // piece comes from: the first row has both an inputID and an event id, and the inputID
        // wins; the event's id counts only in the row that has nothing better, and with no id at
        // all the name stops at S:compaction.
        QString id;
        // True where the later events hold as much as the start does: the message id is repeated
        // on them, or there is nothing to miss. False where the inputID or the start event's id
        // came with the start alone, since a stream that joins after it has no way to learn that
        // value.
        bool lateJoinerAgrees; // a stream that sees only the delta and the end
    } cases[] = {
        {"the input that asked for it",
         R"([{"type":"session.compaction.started","id":"evt_1","data":{"sessionID":"S","inputID":"in_1"}},
             {"type":"session.compaction.delta","id":"evt_2","data":{"sessionID":"S","text":"su"}},
             {"type":"session.compaction.ended","id":"evt_3","data":{"sessionID":"S","text":"summary"}}])",
         u"S:compaction:in_1"_s, false},
        {"its message, on every event",
         R"([{"type":"session.compaction.started","data":{"sessionID":"S","assistantMessageID":"M"}},
             {"type":"session.compaction.delta","data":{"sessionID":"S","assistantMessageID":"M","text":"su"}},
             {"type":"session.compaction.ended","data":{"sessionID":"S","assistantMessageID":"M","text":"summary"}}])",
         u"S:compaction:M"_s, true},
        {"the start event's own id",
         R"([{"type":"session.compaction.started","id":"evt_1","data":{"sessionID":"S"}},
             {"type":"session.compaction.delta","id":"evt_2","data":{"sessionID":"S","text":"su"}},
             {"type":"session.compaction.ended","id":"evt_3","data":{"sessionID":"S","text":"summary"}}])",
         u"S:compaction:evt_1"_s, false},
        {"nothing but the session",
         R"([{"type":"session.compaction.started","data":{"sessionID":"S"}},
             {"type":"session.compaction.delta","data":{"sessionID":"S","text":"su"}},
             {"type":"session.compaction.ended","data":{"sessionID":"S","text":"summary"}}])",
         u"S:compaction"_s, true},
    };
    // Leaves a long-open stream with two kinds of leftovers: a finished compaction of the same
    // session S, and one of session T that has started but not ended. Neither may leak into the
    // names that follow. The second event has no inputID, so its expected id in_0 has to come from
    // what was remembered at the start.
    const QList<QJsonObject> earlier = test::objects(
        R"([{"type":"session.compaction.started","data":{"sessionID":"S","inputID":"in_0"}},
            {"type":"session.compaction.ended","data":{"sessionID":"S","text":"old"}},
            {"type":"session.compaction.started","data":{"sessionID":"T","inputID":"in_9"}}])");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QJsonObject> events = test::objects(c.events);
        const QStringList expected{c.id, c.id, c.id};

        // A stream that begins with this compaction, with no earlier state.
        OpenCodeEventsV2 turn;
        EXPECT_EQ(partIds(turn, events), expected);

        OpenCodeEventsV2 watch; // open for longer, numbering nothing
        const QStringList before = partIds(watch, earlier);
        EXPECT_EQ(before, (QStringList{u"S:compaction:in_0"_s, u"S:compaction:in_0"_s, u"T:compaction:in_9"_s}));
        // The same translator goes on with the row's events. In the row with nothing but the
        // session it must answer S:compaction, not S:compaction:in_0, so a new start has to
        // replace the earlier name even when it brings no id of its own.
        EXPECT_EQ(partIds(watch, events), expected);

        OpenCodeEventsV2 late;
        // Dropping the first event removes the start and leaves the delta and the end.
        const QStringList joined = partIds(late, events.mid(1));
        // Fatal, because first() and last() below need a list that is not empty; two ids are
        // expected, one from the delta and one from the end.
        ASSERT_EQ(joined.size(), 2);
        // Compares two booleans, so a row marked false fails if the late stream does arrive at the
        // common id. The flag is thus a tested limit, not a tolerance; the id is printed because
        // the booleans alone would not show it.
        EXPECT_EQ(joined.first() == c.id, c.lateJoinerAgrees) << joined.first().toStdString();
        EXPECT_EQ(joined.first(), joined.last()) << "its delta and its end name one part";
    }

    // Two compactions of a session are two parts.
    OpenCodeEventsV2 translator;
    // One translator throughout, so the second start has to move session S from in_1 to in_2; a
    // name kept from the first compaction would merge both summaries into one part. The end
    // without a text still yields its part id, hence four ids for four events.
    const QStringList both = partIds(translator, test::objects(
        R"([{"type":"session.compaction.started","data":{"sessionID":"S","inputID":"in_1"}},
            {"type":"session.compaction.ended","data":{"sessionID":"S"}},
            {"type":"session.compaction.started","data":{"sessionID":"S","inputID":"in_2"}},
            {"type":"session.compaction.delta","data":{"sessionID":"S","text":"x"}}])"));
    EXPECT_EQ(both, (QStringList{u"S:compaction:in_1"_s, u"S:compaction:in_1"_s, u"S:compaction:in_2"_s,
                                 u"S:compaction:in_2"_s}));
}

TEST(OpenCodeEventsV2, LiveIdsMatchTheTranscriptsIds)
{
    // Blocks ordered by their place in the message, whatever numbering the server streams.
    OpenCodeEventsV2 translator;
    // The server's ordinals count the tool call too, so the two texts arrive as 0 and 2 and the
    // reasoning as 3. Counting by kind turns them into M:text:0, M:text:1 and M:reasoning:0, while
    // the tool keeps its own id c. The step event has to come first, as it is what switches the
    // translator from raw ordinals to counting.
    const QList<QJsonObject> live = translateAll(translator, R"([
        {"type":"session.step.started","data":{"assistantMessageID":"M"}},
        {"type":"session.text.started","data":{"assistantMessageID":"M","ordinal":0}},
        {"type":"session.tool.called","data":{"assistantMessageID":"M","id":"c","name":"read"}},
        {"type":"session.text.started","data":{"assistantMessageID":"M","ordinal":2}},
        {"type":"session.reasoning.started","data":{"assistantMessageID":"M","ordinal":3}}])");
    QStringList liveIds;
    for (const QJsonObject &event : live) {
        // Skips the message.updated that the step start produces, which has no part.
        if (event[u"type"] == u"message.part.updated"_s)
            liveIds.append(event[u"properties"][u"part"][u"id"].toString());
    }
    // The same four blocks as a stored message, where no ordinals are given and the position in
    // content is all there is to number them by.
    const auto stored = OpenCodeAdapter::messageV2(test::object(R"({"id":"M","type":"assistant","content":[
        {"type":"text"},{"type":"tool","id":"c","name":"read"},{"type":"text"},{"type":"reasoning"}]})"));
    // Fatal, since the result is dereferenced below.
    ASSERT_TRUE(stored);
    QStringList storedIds;
    for (const QJsonValue &part : stored->value(u"parts").toArray())
        storedIds.append(part[u"id"].toString());
    // Order counts as well as the ids. If live and stored names drifted apart, a block already
    // shown from the stream would come back from the transcript as a different part.
    EXPECT_EQ(liveIds, storedIds);
}

// The v2 stream through the adapter: translated, beating while quiet, and failed when silent
// for longer than the idle limit. The beats run on a clock of the test's, so none can come
// before the server's event.
TEST(OpenCodeEventsV2, TheStreamTranslatesBeatsAndTimesOut)
{
    // Declared in the order of dependence: the hub is given a pointer to the timers, and the
    // stream is opened through the hub, so locals being destroyed in reverse order ends the stream
    // first and the timers after the hub.
    test::FakeOpenCodeServer server;
    server.route("GET", u"/api/event"_s, test::FakeReply::stream());
    test::ManualTimers timers;
    // The heartbeat interval is driven by the manual timers. The idle limit is not: the loop that
    // drains the stream further down never advances them, yet relies on the 400 ms running out.
    EventStreamHub hub(EventStreamHub::Options{.idleTimeout = std::chrono::milliseconds(400),
                                               .heartbeatInterval = std::chrono::milliseconds(50),
                                               .timers = &timers});
    const OpenCodeAdapter adapter(server.port(), OpenCodeAdapter::API::v2);
    auto events = adapter.events(u"/p"_s, {}, &hub);
    // Opening the stream does not mean that the request has reached the server, so the event waits
    // until the server counts one open stream.
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return server.streamCount() == 1; }));
    server.sendEvent(test::object(R"({"type":"session.execution.succeeded","data":{"sessionID":"S"}})"));
    const auto idle = test::await(events->next());
    EXPECT_EQ(idle, test::object(R"({"type":"session.idle","properties":{"sessionID":"S"}})"));
    // Nothing is queued behind the translated event: the manual clock has not moved yet, so no
    // beat can be due.
    EXPECT_FALSE(events->poll());
    // One millisecond short of the interval, then exactly on it: 49 gives nothing, 49 + 1 = 50
    // gives the first beat.
    timers.advance(std::chrono::milliseconds(49));
    EXPECT_FALSE(events->poll());
    timers.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(events->poll(), OpenCodeEventStream::heartbeat());
    // Jumps over two intervals at once, to 150 in total. The beats due at 100 and 150 are both
    // queued, not merged into one, so two polls find one each.
    timers.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(events->poll(), OpenCodeEventStream::heartbeat());
    EXPECT_EQ(events->poll(), OpenCodeEventStream::heartbeat());
    // Beats are the client's own: the server stays silent, so the stream fails.
    while (test::await(events->next())) {
    }
    // Fatal, since the error is dereferenced next. It also tells a stream that failed from one
    // that merely ended, which the loop above cannot do.
    ASSERT_TRUE(events->error());
    EXPECT_EQ(events->error()->kind, AdapterError::Kind::transport);
    // An ended stream beats no more.
    timers.advance(std::chrono::milliseconds(500));
    // The 500 ms would have held ten beats, so an empty poll shows that the timer stopped with the
    // stream.
    EXPECT_FALSE(events->poll());
}

} // namespace
} // namespace kestrel
