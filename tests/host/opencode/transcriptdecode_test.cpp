/*
 * Checks how OpenCodeAdapter turns OpenCode's JSON into the records that Kestrel shows: turn
 * parts, subagent references, diffs, token usage, to-dos and failure messages. Two helpers parse
 * literal JSON, one into a single object and one into a list of messages, and the tests pass the
 * result to the adapter's static decoders and compare what comes back. The cases sit mainly in
 * tables whose row name goes into SCOPED_TRACE, so a failure tells which row broke. The tests
 * share no state and may run in any order. Much of the input is wrongly typed or incomplete on
 * purpose, because the decoders have to drop a bad field or entry without failing.
 */
#include "host/opencode/opencodeadapter.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Parses one JSON object for a test. A typo in the literal fails the calling test here, with the
// text printed, instead of showing up later as a puzzling mismatch.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    // This has to be EXPECT: gtest's ASSERT macros return without a value, so they do not compile
    // in a function that returns an object. After a parse error the test goes on with an empty
    // object.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

// Parses a JSON array into message objects. Unlike the helper above it reports no parse error:
// malformed text gives an empty list, and an element that is not an object becomes an empty one,
// so the list keeps its length.
QList<QJsonObject> messages(const char *json)
{
    QList<QJsonObject> out;
    for (const QJsonValue &v : QJsonDocument::fromJson(QByteArray(json)).array())
        out.append(v.toObject());
    return out;
}

TEST(TurnPartDecoding, TextAndReasoningFollowTheRole)
{
    struct Case {
        const char *name;
        const char *part;
        const char *role;
        // Here std::nullopt means that the part yields no record at all, which differs from a
        // TurnPart whose optional fields are unset.
        std::optional<TurnPart> expected;
    };
    // The role matters to text parts alone: "user" turns the type text into user, while reasoning
    // stays reasoning for either role. A subtask becomes a tool part named subagent, with agent
    // and description read from the part itself and the status from its state.
    const Case cases[] = {
        {"assistant text", R"({"type":"text","id":"p1","text":"hi"})", "assistant",
         TurnPart{.type = u"text"_s, .id = u"p1"_s, .text = u"hi"_s}},
        {"user text", R"({"type":"text","id":"p1","text":"hi"})", "user",
         TurnPart{.type = u"user"_s, .id = u"p1"_s, .text = u"hi"_s}},
        {"text without text", R"({"type":"text"})", "assistant", TurnPart{.type = u"text"_s}},
        {"reasoning keeps its type for users", R"({"type":"reasoning","id":"r","text":"t"})", "user",
         TurnPart{.type = u"reasoning"_s, .id = u"r"_s, .text = u"t"_s}},
        {"file part", R"({"type":"file","id":"f"})", "user", std::nullopt},
        {"unknown type", R"({"type":"step-start","id":"s"})", "assistant", std::nullopt},
        {"no type", R"({"id":"x","text":"t"})", "assistant", std::nullopt},
        {"type of another JSON type", R"({"type":1})", "assistant", std::nullopt},
        {"subtask", R"({"type":"subtask","id":"s","agent":"explore","description":"Find it","state":{"status":"running"}})",
         "assistant",
         TurnPart{.type = u"tool"_s, .id = u"s"_s, .tool = u"subagent"_s, .status = u"running"_s,
                  .subagent = SubagentRef{.agent = u"explore"_s, .description = u"Find it"_s}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole record is compared, so a field that a row does not name must stay unset. A
        // decoder that began to fill one more field would fail here.
        EXPECT_EQ(OpenCodeAdapter::turnPart(object(c.part), QString::fromUtf8(c.role)), c.expected);
    }
}

TEST(TurnPartDecoding, ToolPartsTakeFileAndPreviewFromTheirInput)
{
    struct Case {
        const char *name;
        const char *part;
        // Unset when the call names no file, or when the path is not a string, as with the number
        // 1 in the unknown tool's row.
        std::optional<QString> file;
        std::optional<QString> preview;
    };
    // The preview comes from the input: content is taken before newString, so the write row with
    // "c" and "n" shows "c". The same filePath gives a file for read and none for bash, so the
    // tool's name takes part in the decision.
    const Case cases[] = {
        {"edit with new string", R"({"type":"tool","tool":"edit","state":{"input":{"filePath":"/a.c","newString":"x"}}})",
         u"/a.c"_s, u"x"_s},
        {"write with content before new string",
         R"({"type":"tool","tool":"write","state":{"input":{"filePath":"/a","content":"c","newString":"n"}}})", u"/a"_s,
         u"c"_s},
        {"bash with only a file path", R"({"type":"tool","tool":"bash","state":{"input":{"filePath":"/a"}}})",
         std::nullopt, std::nullopt},
        {"read with only a file path", R"({"type":"tool","tool":"read","state":{"input":{"filePath":"/a"}}})", u"/a"_s,
         std::nullopt},
        {"unknown tool with content", R"({"type":"tool","tool":"x","state":{"input":{"content":"c","filePath":1}}})",
         std::nullopt, u"c"_s},
        {"no state", R"({"type":"tool","tool":"read"})", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto part = OpenCodeAdapter::turnPart(object(c.part), u"assistant");
        // ASSERT, because the lines below dereference the optional. It leaves the whole test, so
        // rows after a failing one are not run.
        ASSERT_TRUE(part.has_value());
        EXPECT_EQ(part->type, u"tool"_s);
        EXPECT_EQ(part->file, c.file);
        EXPECT_EQ(part->preview, c.preview);
        // Text belongs to text and reasoning parts. A tool call must not fill it, not even when
        // its input carries content.
        EXPECT_FALSE(part->text.has_value());
        EXPECT_FALSE(part->subagent.has_value());
    }
}

// OpenCode calls a command it stopped (the turn aborted, its timeout reached) completed, with no
// exit code; that is no success. Its words stay in the output.
TEST(TurnPartDecoding, ACommandEndedBeforeItFinishedIsNoSuccess)
{
    // The status turns into error only when four things hold together: the tool is bash, the state
    // says completed, exit is present and null, and the metadata does not say running. Each row
    // after the first breaks one of the last three, and the grep call below the loop breaks the
    // first.
    const struct {
        const char *name;
        // Pasted into the part as raw JSON. The aborted row needs the raw string delimiter j,
        // since its text contains a closing parenthesis followed by a quote, which would end a
        // plain raw string too early.
        const char *metadata;
        const char *tool;
        const char *status;
        // A nonzero exit code still counts as completed: with "exit":2 the command ran to its end,
        // and its failure is its own result. A missing exit key is likewise not the same as a null
        // one.
        QString expected;
    } cases[] = {
        {"aborted", R"j({"output":"(no output)","exit":null})j", "bash", "completed", u"error"_s},
        {"ran to its end", R"({"output":"ok","exit":0})", "bash", "completed", u"completed"_s},
        {"failed with its own code", R"({"output":"no","exit":2})", "bash", "completed", u"completed"_s},
        {"no exit said", R"({"output":"ok"})", "bash", "completed", u"completed"_s},
        {"left running in the background", R"({"status":"running","exit":null})", "bash", "completed",
         u"completed"_s},
        {"still running", R"({"output":"…","exit":null})", "bash", "running", u"running"_s},
        {"an exit of another type", R"({"exit":"0"})", "bash", "completed", u"completed"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first operand is a QByteArray so that + joins text; two C strings cannot be added.
        // Nothing is escaped, so tool and status must be plain words and the metadata a complete
        // JSON object.
        const QByteArray json = QByteArray(R"({"type":"tool","tool":")") + c.tool + R"(","state":{"status":")" + c.status
            + R"(","input":{"command":"sleep 20"},"metadata":)" + c.metadata + "}}";
        const auto part = OpenCodeAdapter::turnPart(object(json.constData()), u"assistant");
        ASSERT_TRUE(part.has_value());
        EXPECT_EQ(part->status, c.expected);
    }
    // A tool that runs no command keeps what it says of itself.
    const auto other = OpenCodeAdapter::turnPart(
        object(R"({"type":"tool","tool":"grep","state":{"status":"completed","input":{},"metadata":{"exit":null}}})"),
        u"assistant");
    ASSERT_TRUE(other.has_value());
    // The exit is null here too, yet the status stays, which shows that the rule looks at the
    // tool's name and not at the metadata alone.
    EXPECT_EQ(other->status, u"completed"_s);
}

// What OpenCode sends for a shell call: the command in its input, the output so far in its
// metadata while it runs, and the whole output (and a title) once it ends.
TEST(TurnPartDecoding, ToolPartsNameWhatTheCallIsAboutAndShowItsOutput)
{
    struct Case {
        const char *name;
        const char *part;
        // For bash this is the command, ahead of the state's own title: "make test" wins over
        // "Runs the tests". For the other tools in the table it is the state's title, if that is a
        // string.
        std::optional<QString> title;
        // For bash the output in the metadata goes before the state's output, so the finished row
        // shows "ok\n" without the trailing <meta>. Where the metadata has no output, the state's
        // is used, as in the "cat a" row.
        std::optional<QString> preview;
        std::optional<QString> file;
    };
    // The read and edit rows guard the exceptions to showing output. Read has output "1| x" but
    // gives no preview, and edit shows "n" from its input although "Edit applied" is there as
    // well.
    const Case cases[] = {
        {"bash while running", R"({"type":"tool","tool":"bash","state":{"status":"running",
             "input":{"command":"make test","description":"Runs the tests"},"metadata":{"output":"[1/3]\n"}}})",
         u"make test"_s, u"[1/3]\n"_s, std::nullopt},
        {"bash done: the command over its title, the live output over the final one",
         R"({"type":"tool","tool":"bash","state":{"status":"completed","title":"Runs the tests",
             "input":{"command":"make test"},"metadata":{"output":"ok\n","exit":0},"output":"ok\n<meta>"}})",
         u"make test"_s, u"ok\n"_s, std::nullopt},
        {"a file path on a shell call still names no file",
         R"({"type":"tool","tool":"bash","state":{"input":{"command":"cat a","filePath":"/a"},"output":"x"}})",
         u"cat a"_s, u"x"_s, std::nullopt},
        {"grep: its title, and its output at the end",
         R"({"type":"tool","tool":"grep","state":{"status":"completed","title":"TODO","input":{"pattern":"TODO"},
             "output":"a.c:1"}})",
         u"TODO"_s, u"a.c:1"_s, std::nullopt},
        {"read shows its file, never the text it read",
         R"({"type":"tool","tool":"read","state":{"title":"src/a.c","input":{"filePath":"/p/src/a.c"},"output":"1| x"}})",
         u"src/a.c"_s, std::nullopt, u"/p/src/a.c"_s},
        {"edit previews what it writes, not its output",
         R"({"type":"tool","tool":"edit","state":{"input":{"filePath":"/a","newString":"n"},"output":"Edit applied"}})",
         std::nullopt, u"n"_s, u"/a"_s},
        {"a title of another type is none", R"({"type":"tool","tool":"x","state":{"title":3,"output":7}})",
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto part = OpenCodeAdapter::turnPart(object(c.part), u"assistant");
        ASSERT_TRUE(part.has_value());
        EXPECT_EQ(part->title, c.title);
        EXPECT_EQ(part->preview, c.preview);
        EXPECT_EQ(part->file, c.file);
    }

    // A subagent's title describes it; its output is the subagent's answer, shown on its own page.
    const auto task = OpenCodeAdapter::turnPart(
        object(R"({"type":"tool","tool":"task","state":{"title":"Explore","output":"All done","input":{}}})"),
        u"assistant");
    ASSERT_TRUE(task.has_value());
    // The part has a title in its JSON, so an unset title here proves that the task tool is
    // treated apart from grep, whose title is passed on.
    EXPECT_FALSE(task->title.has_value());
    EXPECT_FALSE(task->preview.has_value());

    // The output and the command are untrusted: both are cut like any preview.
    const QString huge(20000, u'z');
    // Built from Qt objects because the strings are 20,000 characters long. The command and the
    // live output are both oversized, so the title and the preview are each tested for the cut.
    const auto loud = OpenCodeAdapter::turnPart(
        QJsonObject{{u"type"_s, u"tool"_s}, {u"tool"_s, u"bash"_s},
                    {u"state"_s, QJsonObject{{u"input"_s, QJsonObject{{u"command"_s, huge}}},
                                             {u"metadata"_s, QJsonObject{{u"output"_s, huge}}}}}},
        u"assistant");
    ASSERT_TRUE(loud.has_value());
    // Comparing with previewText ties both fields to the one shared limit, so this check needs no
    // change if the limit moves. The limit itself is pinned in the preview test further down.
    EXPECT_EQ(loud->title, OpenCodeAdapter::previewText(huge));
    EXPECT_EQ(loud->preview, OpenCodeAdapter::previewText(huge));
}

TEST(TurnPartDecoding, SubagentReferences)
{
    struct Case {
        const char *name;
        const char *part;
        // Unset for a tool that starts no subagent. A SubagentRef with nothing in it says that
        // there is a subagent about which nothing is known yet.
        std::optional<SubagentRef> expected;
    };
    // Order of sources: the metadata's sessionId goes before the input's sessionID, so "ses_m"
    // beats "in", and a description that is not empty goes before the title. Background is set by
    // the input's flag, or by a completed state whose metadata still says running. The tool name
    // is matched with its case, so "Task" gives no reference.
    const Case cases[] = {
        {"metadata sessionId and input description",
         R"({"type":"tool","tool":"task","state":{"status":"running","title":"T",
             "input":{"description":"Find","subagent_type":"explore","sessionID":"in"},
             "metadata":{"sessionId":"ses_m"}}})",
         SubagentRef{.session = u"ses_m"_s, .agent = u"explore"_s, .description = u"Find"_s}},
        {"empty description falls back to the title",
         R"({"type":"tool","tool":"task","state":{"title":"Title","input":{"description":"","agent":"a","sessionID":"in"}}})",
         SubagentRef{.session = u"in"_s, .agent = u"a"_s, .description = u"Title"_s}},
        {"completed but still running in the background",
         R"({"type":"tool","tool":"task","state":{"status":"completed","input":{},"metadata":{"status":"running"}}})",
         SubagentRef{.background = true}},
        {"completed and done",
         R"({"type":"tool","tool":"task","state":{"status":"completed","input":{},"metadata":{"status":"completed"}}})",
         SubagentRef{}},
        {"background asked for", R"({"type":"tool","tool":"subagent","state":{"input":{"background":true}}})",
         SubagentRef{.background = true}},
        {"background false is never written", R"({"type":"tool","tool":"task","state":{"input":{"background":false}}})",
         SubagentRef{}},
        {"task without state", R"({"type":"tool","tool":"task"})", SubagentRef{}},
        {"other tools have none", R"({"type":"tool","tool":"Task","state":{"input":{"description":"d"}}})",
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto part = OpenCodeAdapter::turnPart(object(c.part), u"assistant");
        ASSERT_TRUE(part.has_value());
        // A background value of false must compare equal to an empty SubagentRef, so the decoder
        // has to leave the field unset and not store false.
        EXPECT_EQ(part->subagent, c.expected);
    }
}

// Pins the length limit of previewText: up to 16,384 characters pass unchanged, and longer text is
// cut, at a line end where there is one, and gets a line feed and an ellipsis.
TEST(TurnPartDecoding, PreviewsAreCutAtSixteenThousandCharacters)
{
    QString lines;
    for (int i = 0; i < 20000; ++i)
        lines += u"123456789\n"_s;
    const QString cutLines = OpenCodeAdapter::previewText(lines);
    // Each line is 10 characters with its line feed last, so line feeds stand at 9, 19 and so on
    // up to 16379, the last one below 16384. The cut falls there and drops the partial line "1234"
    // after it. The line feed and the ellipsis add 2.
    EXPECT_EQ(cutLines.size(), 16379 + 2);
    EXPECT_EQ(cutLines.first(16379), lines.first(16379));
    EXPECT_TRUE(cutLines.endsWith(u"\n\u2026"_s));

    // Exactly at the limit nothing is cut and no ellipsis is added, which catches an off-by-one in
    // the comparison.
    const QString exact(16384, u'x');
    EXPECT_EQ(OpenCodeAdapter::previewText(exact), exact);

    // With no line feed to cut back to, the text is cut at the limit itself and not thrown away.
    const QString oneLine(20000, u'y');
    EXPECT_EQ(OpenCodeAdapter::previewText(oneLine), QString(16384, u'y') + u"\n\u2026"_s);

    // Counted in user-perceived characters: 16,384 flags of two surrogate pairs each fit.
    QString flags;
    // A flag takes four UTF-16 units, so this string is 65,536 units long. A limit counted with
    // QString::size() would cut it to a quarter.
    for (int i = 0; i < 16384; ++i)
        flags += u"\U0001F1E9\U0001F1EA"_s;
    EXPECT_EQ(OpenCodeAdapter::previewText(flags), flags);
    // The letter and its combining accent are two code units but one perceived character, number
    // 16,385. Both go together, and the cut does not split a flag.
    const QString more = flags + u"e\u0301"_s;
    EXPECT_EQ(OpenCodeAdapter::previewText(more), flags + u"\n\u2026"_s);
}

TEST(TranscriptDecoding, PartsKeepMessageAndPartOrder)
{
    // The third message has no info and the second a numeric role; both are read as not from the
    // user. In the fourth, the 5 among the parts discards the entire list, so "bad" does not
    // appear. The fifth has no parts and adds nothing.
    const auto list = messages(R"([
        {"info":{"role":"user"},"parts":[{"type":"text","id":"u1","text":"q"},{"type":"file","id":"f"}]},
        {"info":{"role":1},"parts":[{"type":"text","id":"a1","text":"x"},{"type":"reasoning","id":"a2"}]},
        {"parts":[{"type":"text","id":"a3"}]},
        {"info":{"role":"assistant"},"parts":[{"type":"text","id":"bad"}, 5]},
        {"info":{"role":"assistant"}}
    ])");
    QStringList ids, types;
    for (const TurnPart &p : OpenCodeAdapter::turnParts(list)) {
        // A part may lack an id; an empty string then stands in for it, so both lists stay aligned
        // and a surplus part still shows up as a mismatch.
        ids.append(p.id.value_or(QString()));
        types.append(p.type);
    }
    EXPECT_EQ(ids, (QStringList{u"u1"_s, u"a1"_s, u"a2"_s, u"a3"_s}));
    EXPECT_EQ(types, (QStringList{u"user"_s, u"text"_s, u"reasoning"_s, u"text"_s}));
}

TEST(TranscriptDecoding, DiffsOfEveryMessageInOrder)
{
    // An entry without a file is skipped by itself, while an entry that is not an object, such as
    // "x", voids its whole list and takes "c" with it. A wrongly typed field only loses that
    // field: 1.5 additions and status 3 leave "b" with its name.
    const auto list = messages(R"([
        {"info":{"role":"user","summary":{"diffs":[{"file":"a","patch":"p","additions":2,"deletions":0,"status":"added"},
                                                    {"patch":"no file"},
                                                    {"file":"b","additions":1.5,"status":3}]}}},
        {"info":{"role":"assistant","summary":{"diffs":[{"file":"a"}]}}},
        {"info":{"role":"user","summary":{"diffs":[{"file":"c"}, "x"]}}},
        {"info":{"role":"user","summary":true}}
    ])");
    // File "a" appears twice because two messages report it. Entries are not merged by file, and
    // their order is that of the messages.
    const QList<FileDiff> expected{
        FileDiff{.file = u"a"_s, .patch = u"p"_s, .additions = 2, .deletions = 0, .status = u"added"_s},
        FileDiff{.file = u"b"_s},
        FileDiff{.file = u"a"_s},
    };
    EXPECT_EQ(OpenCodeAdapter::messageDiffs(list), expected);
}

// The summary under a conversation lists what its last turn changed: a later turn that changed
// nothing must not bring back an earlier turn's files.
TEST(TranscriptDecoding, ATranscriptsDiffsAreThoseOfItsLastTurn)
{
    const struct {
        const char *name;
        const char *json;
        // The expected file names. The last turn starts at the last message whose role is user: in
        // the second row "a" belongs to an earlier prompt, and "c" and "d" remain. With no user
        // message there is no start to find, so nothing is cut off.
        QStringList files;
    } cases[] = {
        {"a later turn that changed nothing", R"([
            {"info":{"role":"user","summary":{"diffs":[{"file":"a"}]}}},
            {"info":{"role":"assistant","summary":{"diffs":[{"file":"b"}]}}},
            {"info":{"role":"user"},"parts":[{"type":"text","text":"thanks"}]},
            {"info":{"role":"assistant"}}])",
         {}},
        {"the last prompt's and its answers'", R"([
            {"info":{"role":"user","summary":{"diffs":[{"file":"a"}]}}},
            {"info":{"role":"user","summary":{"diffs":[{"file":"c"}]}}},
            {"info":{"role":"assistant","summary":{"diffs":[{"file":"d"}]}}}])",
         {u"c"_s, u"d"_s}},
        {"no prompt: every message's", R"([
            {"info":{"role":"assistant","summary":{"diffs":[{"file":"a"}]}}},
            {"info":{"summary":{"diffs":[{"file":"b"}]}}}])",
         {u"a"_s, u"b"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reduces the diffs to their file names, since this test is about which entries are chosen
        // and not about their other fields.
        const auto files = [](const QList<FileDiff> &diffs) {
            QStringList out;
            for (const FileDiff &d : diffs)
                out.append(d.file);
            return out;
        };
        EXPECT_EQ(files(OpenCodeAdapter::transcriptOf(messages(c.json)).diffs), c.files);
        // The same text goes through the reader that works on bytes, because it has to find the
        // last turn by itself, without the parsed messages.
        const auto read = OpenCodeAdapter::decodeTranscript(QByteArray(c.json));
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(files(read->diffs), c.files);
    }
}

TEST(TranscriptDecoding, UsageOfAnAssistantMessage)
{
    struct Case {
        const char *name;
        const char *info;
        std::optional<TurnUsage> expected;
    };
    // Counts that are all zero give no usage at all, so an empty answer cannot pass for a measured
    // one. A fractional count is dropped, not rounded: input 1.5 with output 2 leaves the output
    // alone. A cache that is no object loses just its two counts.
    const Case cases[] = {
        {"all counts", R"({"role":"assistant","cost":3,"tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":7,"write":1}}})",
         TurnUsage{.input = 10, .output = 5, .reasoning = 2, .cacheRead = 7, .cacheWrite = 1}},
        {"cache not an object", R"({"role":"assistant","tokens":{"input":1,"cache":3}})", TurnUsage{.input = 1}},
        {"all zero", R"({"role":"assistant","tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})",
         std::nullopt},
        {"fractional counts are absent", R"({"role":"assistant","tokens":{"input":1.5,"output":2}})",
         TurnUsage{.output = 2}},
        {"user message", R"({"role":"user","tokens":{"input":10}})", std::nullopt},
        {"no tokens", R"({"role":"assistant"})", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The role is read from the same info object as the tokens, which is why a user message
        // with 10 input tokens still gives nothing.
        EXPECT_EQ(OpenCodeAdapter::turnUsage(object(c.info)), c.expected);
    }
}

TEST(TranscriptDecoding, TodosNumberTheirPositionWhenTheyHaveNoId)
{
    // The entries at 0 and 2 are dropped, the first for having no content and the 7 for being no
    // object, but they still count as positions.
    const QJsonArray list = QJsonDocument::fromJson(R"([{}, {"content":"write"}, 7,
        {"content":"ship","id":"t9","status":"in_progress"}, {"content":"x","id":3}])")
                                .array();
    // A generated id uses the zero-based position in the original array: "write" is at 1 and "x"
    // at 4, even though "x" is the third item kept. The numeric id 3 is ignored, not turned into
    // text. A missing status becomes pending.
    const QList<TodoItem> expected{
        TodoItem{.id = u"todo-1"_s, .content = u"write"_s, .status = u"pending"_s},
        TodoItem{.id = u"t9"_s, .content = u"ship"_s, .status = u"in_progress"_s},
        TodoItem{.id = u"todo-4"_s, .content = u"x"_s, .status = u"pending"_s},
    };
    EXPECT_EQ(OpenCodeAdapter::todos(list), expected);
}

TEST(TranscriptDecoding, FailureTextsAndRetryClass)
{
    struct Case {
        const char *name;
        const char *properties;
        // A UTF-16 literal lets adjacent pieces join into one long sentence at compile time; it
        // becomes a QString only at the comparison.
        const char16_t *text;
        // Whether the failure looks temporary. It is judged on the full message, not on the text
        // shown: in the 529 row only "Failed" is displayed, and the sign of a passing fault is on
        // the second line.
        bool transient;
    };
    // The text is the message's first line, trimmed. The data's message is tried first, then the
    // top-level one, then the error's name, then a fixed sentence. A message that begins with a
    // line feed has an empty first line, so "\nfoo" gives the name, APIError. Network failures are
    // the exception: they get an explanation with the host, where the message names one, and the
    // original words at the end.
    const Case cases[] = {
        {"first line of a rate limit", R"({"error":{"name":"APIError","data":{"message":" \tRate limit hit \nretry later"}}})",
         u"Rate limit hit", true},
        {"message starting with a line feed", R"({"error":{"name":"APIError","data":{"message":"\nfoo"}}})",
         u"APIError", false},
        {"top-level message when data has none", R"({"error":{"name":"E","data":{},"message":"Overloaded"}})",
         u"Overloaded", true},
        {"name only", R"({"error":{"name":"ProviderAuthError"}})", u"ProviderAuthError", false},
        {"transient by the later lines", R"({"error":{"data":{"message":"Failed\nstatus 529"}}})", u"Failed", true},
        {"no error", R"({"sessionID":"s"})", u"The agent hit an error on your Mac.", false},
        {"error of another type", R"({"error":"boom"})", u"The agent hit an error on your Mac.", false},
        {"nothing usable", R"({"error":{"data":{"message":"   "}}})", u"The agent hit an error on your Mac.", false},
        // What OpenCode 1.19 sends with no network after its retries, and Bun's own words.
        {"a provider whose name does not resolve",
         R"({"error":{"name":"UnknownError","data":{"message":"getaddrinfo ENOTFOUND opencode.ai"}}})",
         u"OpenCode couldn't reach its model provider (opencode.ai) over the network. Check this computer's internet "
         u"connection, or give OpenCode a provider it can reach (opencode providers login, or a provider in its "
         u"opencode.json). OpenCode said: getaddrinfo ENOTFOUND opencode.ai",
         false},
        {"a lookup that cannot be answered now, and stays transient",
         R"({"error":{"name":"APIError","data":{"message":"getaddrinfo EAI_AGAIN api.example.com: temporarily"}}})",
         u"OpenCode couldn't reach its model provider (api.example.com) over the network. Check this computer's "
         u"internet connection, or give OpenCode a provider it can reach (opencode providers login, or a provider in its "
         u"opencode.json). OpenCode said: getaddrinfo EAI_AGAIN api.example.com: temporarily",
         true},
        {"a connection that fails",
         R"({"error":{"name":"UnknownError","data":{"message":"Unable to connect. Is the computer able to access the url?"}}})",
         u"OpenCode couldn't reach its model provider over the network. Check this computer's internet connection, "
         u"or give OpenCode a provider it can reach (opencode providers login, or a provider in its opencode.json). "
         u"OpenCode said: Unable to connect. Is the computer able to access the url?",
         false},
        {"a word that only looks alike", R"({"error":{"data":{"message":"the fetch failedness of it"}}})",
         u"the fetch failedness of it", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = OpenCodeAdapter::failureMessage(object(c.properties));
        EXPECT_EQ(failure.text, QString::fromUtf16(c.text));
        EXPECT_EQ(failure.transient, c.transient);
    }
}

// A provider on this computer or its own network that does not answer is no matter of the
// internet: it is named, with its address, as OpenCode 1.19 words a refused connection.
TEST(TranscriptDecoding, AProviderNearbyThatDoesNotAnswerIsNamedWithItsAddress)
{
    const QJsonObject refused = object(
        R"({"error":{"name":"UnknownError","data":{"message":"Cannot connect to API: ECONNREFUSED: Unable to connect. Is the computer able to access the url?"}}})");
    const QString said =
        u"OpenCode said: Cannot connect to API: ECONNREFUSED: Unable to connect. Is the computer able to access the url?"_s;
    const struct {
        const char *address;
        // True for loopback, localhost and private ranges, including IPv6 ones. The address with
        // second octet 20 is there because that private block runs from 16 to 31, so a check for
        // 16 alone would miss it. A public numeric address and an empty one count as not nearby.
        bool nearby;
    } cases[] = {
        {"http://127.0.0.1:11434/v1", true},  {"http://localhost:1234/v1", true},  {"http://[::1]:8080/v1", true},
        {"http://192.168.1.20:8000/v1", true}, {"http://10.0.0.5/v1", true},       {"http://172.20.3.4:9000", true},
        {"http://[fd00::5]:8000/v1", true},    {"https://api.example.com/v1", false}, {"http://8.8.8.8/v1", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // The fields are the provider's id, its display name and its base address, in that order;
        // the message shows them as "Ollama (local) at" and the address.
        const OpenCodeProviderPlace place{u"local"_s, u"Ollama"_s, QString::fromUtf8(c.address)};
        const QString text = OpenCodeAdapter::failureMessage(refused, place).text;
        if (c.nearby) {
            EXPECT_EQ(text, u"OpenCode couldn't reach its model provider Ollama (local) at "_s + place.address +
                                u": nothing is answering there. Start the model server, or correct the provider's "
                                u"address (its baseURL in opencode.json, or the source in Model Sources). "_s + said);
        } else {
            // Checks only the advice, since the complete wording for this branch is pinned in the
            // table of the test above.
            EXPECT_TRUE(text.contains(u"Check this computer's internet connection"_s)) << text.toStdString();
        }
    }
    // Only a failure to reach it: any other failure keeps its words.
    const auto rateLimited = OpenCodeAdapter::failureMessage(object(R"({"error":{"data":{"message":"Rate limit hit"}}})"),
                                                             OpenCodeProviderPlace{u"local"_s, {}, u"http://127.0.0.1:1/v1"_s});
    EXPECT_EQ(rateLimited.text, u"Rate limit hit"_s);
    // A nearby provider was passed in as well, so knowing the place must not by itself mark a
    // failure as unreachable.
    EXPECT_FALSE(rateLimited.unreachable);
    // The bare error code is enough, with no provider given and no sentence around it.
    EXPECT_TRUE(OpenCodeAdapter::failureMessage(object(R"({"error":{"data":{"message":"ECONNREFUSED"}}})")).unreachable);
    // Its place as opencode.json gives it.
    const QJsonObject config = object(
        R"({"provider":{"local":{"name":"Ollama","options":{"baseURL":"http://127.0.0.1:11434/v1"}},"bare":{}}})");
    EXPECT_EQ(OpenCodeAdapter::providerPlace(config, u"local"_s),
              (OpenCodeProviderPlace{u"local"_s, u"Ollama"_s, u"http://127.0.0.1:11434/v1"_s}));
    // A provider that is configured without name or address still gives a place holding its id.
    // Only a provider missing from the configuration gives none, as the next check shows.
    EXPECT_EQ(OpenCodeAdapter::providerPlace(config, u"bare"_s), (OpenCodeProviderPlace{u"bare"_s, {}, {}}));
    EXPECT_EQ(OpenCodeAdapter::providerPlace(config, u"none"_s), std::nullopt);
}

} // namespace
} // namespace kestrel
