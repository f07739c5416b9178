/*
 * Pins down the JSON form of requests, auth records and events by feeding literal texts to decode
 * and comparing the result, or what encode makes of it, with what is expected. Tables of texts
 * drive most tests: some must be refused, others must survive a round trip unchanged. The
 * remaining tests build records in code to check what constructors set, how absent fields read and
 * which numbers cannot be written. The tests share no state, so their order does not matter.
 */
#include "kit/wire/messages.h"

#include "../model/recordtest.h"

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::objectOf;

TEST(WireRequest, ReadsTheShapesOfTheProtocol)
{
    // The flag says only whether decode accepts the text; the values it reads are checked in the
    // tests below. Among the numbers for "from", 1e19 is a whole number but lies above the largest
    // signed 64-bit integer, about 9.2e18.
    struct Case {
        const char *text;
        bool readable;
    } cases[] = {
        {R"({"kind":"projects"})", true},
        {R"({"session":"s"})", false},                  // kind is required
        {R"({"kind":3})", false},                       // and is text
        {R"({"kind":null})", false},
        {R"({"kind":"status","extra":1})", true},        // unknown keys are ignored
        {R"({"kind":"prompt","session":null})", true},   // null reads as absent
        {R"({"kind":"resume","from":"3"})", false},
        {R"({"kind":"resume","from":3.5})", false},
        {R"({"kind":"resume","from":1e19})", false},
        {R"({"kind":"prompt","attachments":[{"id":"1","name":"a","data":"AA=="}]})", false}, // no mime
        {R"({"kind":"question","answers":[["a"],[1]]})", false},
        {R"({"kind":"question","answers":["a"]})", false},
        {R"({"kind":"mcp.defaults","mcp":{"fs":"on"}})", false},
        {R"({"kind":"mcp.save","server":{"name":"fs","type":"local","timeout":"30"}})", false},
        {R"({"kind":"schedule.save","task":{"name":"no id"}})", false},
        {R"({"kind":"permission","grant":{"permission":"bash","patterns":["ls"]}})", false},
        {R"({"kind":"file.save","force":"true"})", false},
        {R"({"kind":"file.save","text":"a\ud800"})", true}, // a lone surrogate, for the handler to refuse
        {"{\"kind\":\"file.save\",\"text\":\"a\xff\"}", false}, // bytes that are no UTF-8
        {R"(["kind","projects"])", false},
        {R"({"kind":"projects"} trailing)", false},
        {"", false},
    };
    for (const Case &c : cases) {
        // All cases share one expectation, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Wire::Request::decode(c.text).ok(), c.readable);
    }
}

TEST(WireRequest, ReadsAndWritesBackUnchanged)
{
    // Neighbouring literals join into one text and only a comma ends a case, so a lost comma would
    // merge two requests. Several fields hold a value that looks like a default, such as an empty
    // "arguments", "runAt" 0, "enabled" false or an empty answer list. They are present, so they
    // must be written back and not dropped as if absent.
    for (const char *text : {
             R"({"kind":"projects"})",
             R"({"kind":"prompt","turn":"8F0C-1","project":"/a","session":"s","text":"hi","providerID":"p",)"
             R"("modelID":"m","agent":"build","mcp":{"fs":false,"web":true},)"
             R"("attachments":[{"id":"1","name":"a.png","mime":"image/png","data":"iVBORw0KGgo="}]})",
             R"({"kind":"prompt","command":"review","arguments":""})",
             R"({"kind":"resume","turn":"t","from":12})",
             R"({"kind":"permission","project":"/a","permissionID":"per","reply":"always","message":"ok",)"
             R"("grant":{"permission":"bash","patterns":["git *"],"persist":true}})",
             R"({"kind":"question","project":"/a","questionID":"q","answers":[["A","B"],[]]})",
             R"({"kind":"mcp.save","server":{"name":"fs","type":"local","command":["npx","fs"],"enabled":false}})",
             R"({"kind":"mcp.remove","name":"fs"})",
             R"({"kind":"schedule.save","task":{"id":"t","cron":"0 3 * * *","runAt":0}})",
             R"({"kind":"schedule.run","taskID":"t"})",
             R"({"kind":"sessions","search":"fix"})",
             R"({"kind":"changes","project":"/a","mode":"branch"})",
             R"({"kind":"session.rename","project":"/a","session":"s","title":"New"})",
             R"({"kind":"transcript","project":"/a","session":"s","newestFirst":true})",
             R"({"kind":"file.save","project":"/a","path":"src/a.c","text":"x","version":"ab","force":true})",
         }) {
        test::expectRoundTrip<Wire::Request>(text);
    }
}

TEST(WireRequest, ConstructorSetsOnlyTheKind)
{
    const Wire::Request request(Wire::RequestKind::projects);
    // Comparing the exact bytes shows that unset fields leave no key behind, not even one with a
    // null value.
    EXPECT_EQ(*request.encode(), QByteArray(R"({"kind":"projects"})"));
    EXPECT_EQ(*Wire::Request::decode(R"({"kind":"projects"})"), request);

    // A null session leaves the field without a value, so the record equals one that was built
    // from the kind alone.
    const auto prompt = *Wire::Request::decode(R"({"kind":"prompt","session":null})");
    EXPECT_FALSE(prompt.session.has_value());
    EXPECT_EQ(prompt, Wire::Request(Wire::RequestKind::prompt));
    // A missing "from" has no value instead of 0, which keeps "not given" apart from a real
    // position 0.
    EXPECT_FALSE(Wire::Request::decode(R"({"kind":"resume"})")->from.has_value());
}

TEST(WireRequest, AcceptsEveryStandardEscape)
{
    const auto request = Wire::Request::decode(R"({"kind":"file","path":"src\/caf\u00e9\t\"q\"\\x"})");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->path, u"src/café\t\"q\"\\x"_s);
}

TEST(WireAuth, FourRequiredFields)
{
    // The constructor takes no kind and fills in "auth" itself. The nonce and tag here have 32 and
    // 64 characters, yet decode also takes the one-letter values below, so it does not enforce
    // these lengths.
    const Wire::Auth auth(u"Mac"_s, QString(32, u'a'), QString(64, u'b'), true);
    EXPECT_EQ(auth.kind, u"auth"_s);
    test::expectRoundTrip<Wire::Auth>(*auth.encode());

    const auto noCompress = Wire::Auth::decode(R"({"kind":"auth","name":"Mac","nonce":"n","tag":"t"})");
    ASSERT_TRUE(noCompress.ok());
    // Without the key, compress has no value, which differs from an explicit false.
    EXPECT_FALSE(noCompress->compress.has_value());

    // The first three texts each lack one required field. The last two have them all but fail on a
    // compress that is text and on a kind other than "auth".
    for (const char *text : {
             R"({"kind":"auth","name":"Mac","nonce":"n"})",
             R"({"name":"Mac","nonce":"n","tag":"t"})",
             R"({"kind":"auth","nonce":"n","tag":"t"})",
             R"({"kind":"auth","name":"Mac","nonce":"n","tag":"t","compress":"yes"})",
             R"({"kind":"status","name":"Mac","nonce":"n","tag":"t"})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Wire::Auth::decode(text).ok());
    }
}

TEST(WireEvent, ReadsAndWritesBackEveryKind)
{
    // Zero, empty text and empty lists appear here as present values, for example "updated" 0 and
    // a background title of "", and must come back as such. The text "unknown" is also a kind that
    // can be read and written.
    for (const char *text : {
             R"({"kind":"challenge","text":"00ff"})",
             R"({"kind":"ready","compress":true,"capabilities":{"opencodeVersion":"1.19.5","permissions":true,)"
             R"("questions":true,"diffs":true,"schedules":true,"mcpManagement":true}})",
             R"({"kind":"failed","text":"OpenCode is starting on your Mac — try again in a moment.","transient":true})",
             R"({"kind":"failed","text":"x","conflict":true,"local":true})",
             R"({"kind":"done"})",
             R"({"kind":"projects","projects":[{"id":"chats","worktree":"/c","name":"Chats","known":true,"scratch":true}]})",
             R"({"kind":"sessions","sessions":[{"id":"s","updated":0}]})",
             R"({"kind":"status","session":"s","title":"New title"})",
             R"({"kind":"part","session":"s","part":{"type":"text","id":"p","text":"Hello"}})",
             R"({"kind":"permission","session":"s","permission":{"id":"per","permission":"bash","patterns":["ls"],)"
             R"("risk":"low"}})",
             R"({"kind":"pending","permissions":[{"id":"a"}],"questions":[{"id":"q","questions":[]}]})",
             R"({"kind":"question","session":"s","question":{"id":"q","questions":[{"question":"?","options":[]}]}})",
             R"({"kind":"commands","commands":[{"name":"undo","source":"session"}]})",
             R"({"kind":"agents","agents":[{"name":"build"}]})",
             R"({"kind":"todos","todos":[{"id":"todo-0","content":"x","status":"pending"}]})",
             R"({"kind":"background","background":[{"id":"b","kind":"shell","title":""}]})",
             R"({"kind":"changes","changes":{"files":[],"mode":"git"}})",
             R"({"kind":"mcp","mcp":[{"name":"kestrel","enabled":true,"builtin":true}],"restartNeeded":true,)"
             R"("configPath":"/h/.config/opencode/opencode.json"})",
             R"({"kind":"models","models":[{"providerID":"p","modelID":"m","name":"M","provider":"P"}],)"
             R"("defaultModel":"p/m"})",
             R"({"kind":"diff","session":"s","diffs":[{"file":"a.c","additions":1}]})",
             R"({"kind":"usage","usage":{"input":10,"cost":0.5}})",
             R"({"kind":"schedules","tasks":[{"id":"t"}],"timeZone":"Europe/Berlin"})",
             R"({"kind":"transcript","session":"s","count":3,"newestFirst":true})",
             R"({"kind":"files","path":"src","entries":[{"path":"src/a","name":"a","directory":true}]})",
             R"({"kind":"file","file":{"path":"a.png","size":3,"data":"AAEC"}})",
             R"({"kind":"files.index","paths":["a","b/c"],"truncated":true})",
             R"({"kind":"interrupted"})",
             R"({"kind":"unknown"})",
         }) {
        test::expectRoundTrip<Wire::Event>(text);
    }
}

TEST(WireEvent, ABadNestedRecordMakesTheWholeEventUnreadable)
{
    // In the first text one project is good and the other lacks its worktree. The good one does
    // not rescue the event, so a reader gets no shortened list. The "%%%=" case shows that file
    // data is checked as base64 while decoding, not when it is first used.
    for (const char *text : {
             R"({"kind":"projects","projects":[{"id":"a","worktree":"/a"},{"id":"b"}]})",
             R"({"kind":"projects","projects":[{"id":"a","worktree":"/a","known":"yes"}]})",
             R"({"kind":"mcp","mcp":[{"name":"fs"}]})",
             R"({"kind":"changes","changes":{"branch":"main"}})",
             R"({"kind":"part","part":{"id":"p"}})",
             R"({"kind":"file","file":{"path":"a","size":1,"data":"%%%="}})",
             R"({"kind":"files.index","paths":"a"})",
             R"({"kind":"transcript","count":2.5})",
             R"({"kind":"ready","capabilities":{"diffs":"true"}})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Wire::Event::decode(text).ok());
    }
}

TEST(WireEvent, SessionUpdatedZeroIsTheStartOf2001)
{
    const auto event = Wire::Event::decode(R"({"kind":"sessions","sessions":[{"id":"s","updated":0}]})");
    ASSERT_TRUE(event.ok());
    // Dates count from 2001-01-01 UTC, which is 978307200 seconds after the Unix epoch (11323 days
    // of 86400 seconds). Reading the stored number as Unix time would put this session in 1970.
    EXPECT_EQ(event->sessions->at(0).updated->toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
}

TEST(WireEvent, PlainLineIsOneObjectAndOneLineFeed)
{
    Wire::Event challenge(Wire::EventKind::challenge);
    // This is an ordinary literal, so the text holds a real line feed. It must be escaped in the
    // JSON, or a reader that splits on line feeds would see two broken lines.
    challenge.text = u"line one\nline two"_s;
    const auto line = Wire::Event::plainLine(challenge);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->endsWith('\n'));
    EXPECT_EQ(line->count('\n'), 1);
    // The closing line feed is cut off before decoding, and the one inside the text must come back
    // as a real character.
    EXPECT_EQ(*Wire::Event::decode(line->chopped(1)), challenge);
}

TEST(WireEvent, NonFiniteNumbersAreNeverWritten)
{
    // JSON has no spelling for NaN or infinity, so encoding has to fail instead of writing text
    // that no reader accepts.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Wire::Event usage(Wire::EventKind::usage);
        // The input count is valid, so only the cost can cause the failure.
        usage.usage = TurnUsage{.input = 1, .cost = bad};
        EXPECT_FALSE(usage.encode().ok());
        EXPECT_FALSE(Wire::Event::plainLine(usage).has_value());

        Wire::Event schedules(Wire::EventKind::schedules);
        // Here the bad number sits deeper, in a date of a task within a list, and must still fail
        // the whole event.
        schedules.tasks = QList<ScheduledTask>{{.id = u"t"_s, .nextFire = Date{bad}}};
        EXPECT_FALSE(schedules.encode().ok());
    }
}

} // namespace
} // namespace kestrel
