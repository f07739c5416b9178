// Turns end to end: a wire client's "prompt", "resume" and "watch" through the server, the
// turn engine and the real OpenCode client, against the fake OpenCode playing v1 event streams
// shaped as OpenCode sends them.
#include "support/serverfixture.h"

#include "host/opencode/eventstreamhub.h"
#include "host/schedule/scheduler.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/adapterturnbackend.h"
#include "support/settle.h"
#include "host/turns/liveturns.h"
#include "host/turns/turnrunner.h"
#include "kit/pairing/attention.h"
#include "kit/pairing/localkey.h"
#include "kit/pairing/pairing.h"
#include "support/manualtimers.h"

#include <QDir>
#include <QJsonArray>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// The helpers below build their events for this one session. An event of any other session is
// written out in full where it is used, so it stands out in a table.
const QString mainSession = u"ses_main"_s;

QJsonObject event(const QString &type, const QJsonObject &properties)
{
    return QJsonObject{{u"type"_s, type}, {u"properties"_s, properties}};
}

// The keys in extra are added to the message's info or replace what is there, which is how a case
// gives it a model, a cost or tokens. The id "msg_a" is the one that partUpdated uses by default
// and delta always uses, so their parts belong to this message.
QJsonObject assistantMessage(const QJsonObject &extra = {})
{
    QJsonObject info{{u"id"_s, u"msg_a"_s}, {u"sessionID"_s, mainSession}, {u"role"_s, u"assistant"_s},
                     {u"time"_s, QJsonObject{{u"created"_s, 1765000000000.0}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        info.insert(it.key(), it.value());
    return event(u"message.updated"_s, QJsonObject{{u"info"_s, info}});
}

// Adds the session and message ids to a part, overwriting any it had. Passing "msg_u" makes the
// part belong to the user's message instead of the assistant's.
QJsonObject partUpdated(const QJsonObject &part, const QString &message = u"msg_a"_s)
{
    QJsonObject full = part;
    full.insert(u"sessionID"_s, mainSession);
    full.insert(u"messageID"_s, message);
    return event(u"message.part.updated"_s, QJsonObject{{u"part"_s, full}});
}

QJsonObject delta(const QString &part, const QString &text)
{
    return event(u"message.part.delta"_s, QJsonObject{{u"sessionID"_s, mainSession},
                                                      {u"messageID"_s, u"msg_a"_s},
                                                      {u"partID"_s, part},
                                                      {u"field"_s, u"text"_s},
                                                      {u"delta"_s, text}});
}

QJsonObject idle(const QString &session = mainSession)
{
    return event(u"session.idle"_s, QJsonObject{{u"sessionID"_s, session}});
}

// The same object serves as the properties of a "permission.asked" event and as an entry in the
// list of pending permissions, so both agree. The "always" pattern is the command's first word
// with a star: "rm -rf build" gives "rm *".
QJsonObject permissionAsk(const QString &id, const QString &session, const QString &command)
{
    return QJsonObject{{u"id"_s, id},
                       {u"sessionID"_s, session},
                       {u"permission"_s, u"bash"_s},
                       {u"patterns"_s, QJsonArray{command}},
                       {u"always"_s, QJsonArray{QString(command.section(u' ', 0, 0) + u" *"_s)}},
                       {u"metadata"_s, QJsonObject{{u"command"_s, command}}},
                       {u"tool"_s, QJsonObject{{u"messageID"_s, u"msg_a"_s}, {u"callID"_s, u"call_1"_s}}}};
}

QString join(const QStringList &items) { return items.join(u','); }

// One wire event as a line a table can state.
QString summary(const Wire::Event &e)
{
    // The line is made so that a missing value shows: an absent string reads "-", an absent number
    // -1, and a part's text stands in quotes, so an empty text is "" while an absent one leaves
    // nothing. The tables can then catch a field that was dropped.
    QString out = e.kind;
    if (e.is(Wire::EventKind::status) && e.title)
        out += u" title="_s + *e.title;
    if (e.part) {
        const TurnPart &p = *e.part;
        out += u' ' + p.type + u' ' + p.id.value_or(u"-"_s);
        if (p.text)
            out += u" \""_s + *p.text + u'"';
        if (p.tool)
            out += u' ' + *p.tool + u'/' + p.status.value_or(u"-"_s) + u' ' + p.file.value_or(u"-"_s) + u' ' +
                   p.preview.value_or(u"-"_s);
    }
    if (e.is(Wire::EventKind::permission)) {
        // Shows the permission the event is about, then all that are still pending, each as
        // id@session. "permission - []" is the event that tells a client nothing is waiting any
        // more.
        out += u' ' + (e.permission ? e.permission->id : u"-"_s);
        QStringList ids;
        for (const auto &r : e.permissions.value_or(QList<PermissionRequest>{}))
            ids.append(r.id + u'@' + r.sessionID.value_or(u"-"_s));
        out += u" ["_s + join(ids) + u']';
    }
    if (e.question)
        out += u' ' + e.question->id + u' ' + e.question->questions.value(0).question;
    if (e.todos) {
        QStringList items;
        for (const auto &t : *e.todos)
            items.append(t.id + u':' + t.status + u':' + t.content);
        out += u' ' + join(items);
    }
    // The four counts are input, output, reasoning and cache reads, as in "1200/80/16/300
    // ctx=200000 cost=0.25".
    if (e.usage) {
        const TurnUsage &u = *e.usage;
        out += u" %1/%2/%3/%4 ctx=%5 cost=%6"_s.arg(u.input.value_or(-1))
                   .arg(u.output.value_or(-1))
                   .arg(u.reasoning.value_or(-1))
                   .arg(u.cacheRead.value_or(-1))
                   .arg(u.contextLimit.value_or(-1))
                   .arg(u.cost.value_or(-1));
    }
    // A job's start is printed in whole seconds from Date's reference moment. An empty list still
    // prints "background []", which is how the end of the last job shows.
    if (e.background) {
        QStringList jobs;
        for (const auto &j : *e.background)
            jobs.append(j.id + u':' + j.kind + u':' + j.title + u':' +
                        (j.started ? QString::number(j.started->sinceReference, 'f', 0) : u"-"_s));
        out += u" ["_s + join(jobs) + u']';
    }
    if (e.diffs) {
        QStringList files;
        for (const auto &d : *e.diffs)
            files.append(u"%1+%2-%3"_s.arg(d.file).arg(d.additions.value_or(-1)).arg(d.deletions.value_or(-1)));
        out += u" ["_s + join(files) + u']';
    }
    // An absent transient flag and a false one look the same here; only a true one adds the word.
    if (e.is(Wire::EventKind::failed))
        out += u' ' + e.text.value_or(u"-"_s) + (e.transient == true ? u" transient"_s : QString());
    return out;
}

QStringList summaries(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const auto &e : events)
        out.append(summary(e));
    return out;
}

// The bytes as they go over the wire. Comparing these also catches differences in fields that
// summary leaves out.
QList<QByteArray> encoded(const QList<Wire::Event> &events)
{
    QList<QByteArray> out;
    for (const auto &e : events)
        out.append(e.encode().value());
    return out;
}

// Runs whole turns against the fake OpenCode. The routes set in SetUp read the fixture's fields at
// each request, so a test changes an answer by setting a field, even with the server already
// running. The turns and the server share one fake clock, so no stall or held text comes due until
// a test moves it.
class TurnRequestsTest : public ServerFixture {
public:
    ManualTimers clock;
    LiveTurns turns{Attention::shared(), clock};
    QString project = dir.filePath(u"project"_s);
    // GET /session/<id>: the session records OpenCode knows besides the main one.
    QHash<QString, QJsonObject> sessionRecords{
        {mainSession, QJsonObject{{u"id"_s, mainSession}}},
    };
    // GET /permission answers, one per call; the last one repeats.
    QList<QJsonArray> pendingAnswers{QJsonArray{}};
    int pendingCalls = 0;
    // What OpenCode returns as the session's messages; the diff sent at the end of a turn comes
    // from these.
    QJsonArray messages;
    QString promptPath = u"/session/ses_main/prompt_async"_s;

    void SetUp() override
    {
        hold(project);
        env->turns = &turns;
        env->turnClock = &clock;
        opencode.route("POST", promptPath, FakeReply::empty());
        opencode.route("GET", u"/permission"_s, [this](const FakeRequest &) {
            // Steps through the answers and stays on the last: with two of them, calls 1, 2 and 3
            // get the first, the second and the second again. The list must keep at least one
            // entry, or the index would be -1.
            const int at = std::min(pendingCalls++, int(pendingAnswers.size()) - 1);
            return FakeReply::json(pendingAnswers.at(at));
        });
        opencode.route("GET", u"/session/ses_main/message"_s,
                       [this](const FakeRequest &) { return FakeReply::json(messages); });
        // The context limit given here, 200000, is the one a usage event must show for this model.
        opencode.route(
            "GET", u"/config/providers"_s,
            FakeReply::json(QJsonObject{
                {u"providers"_s,
                 QJsonArray{QJsonObject{
                     {u"id"_s, u"prov"_s},
                     {u"name"_s, u"Provider"_s},
                     {u"models"_s, QJsonObject{{u"mod"_s, QJsonObject{{u"limit"_s, QJsonObject{{u"context"_s, 200000},
                                                                                               {u"output"_s, 8192}}}}}}}}}},
                {u"default"_s, QJsonObject{{u"prov"_s, u"mod"_s}}}}));
        opencode.setFallback([this](const FakeRequest &r) {
            if (r.method == "GET" && r.path.startsWith(u"/session/"_s)) {
                // "/session/" is nine characters long, so "/session/ses_child" looks up
                // "ses_child". A longer path such as "/session/ses_child/message" finds no record
                // and gets the 404 below.
                const auto record = sessionRecords.constFind(r.path.mid(9));
                if (record != sessionRecords.cend())
                    return FakeReply::json(*record);
            }
            return FakeReply::json(QJsonObject{{u"name"_s, u"NotFoundError"_s},
                                               {u"data"_s, QJsonObject{{u"message"_s, u"not found"_s}}}},
                                   404);
        });
        startServer();
    }

    // A complete prompt for the main session. Tests that need a new session or a built-in command
    // reset the fields they don't want.
    Wire::Request promptRequest(const QString &turn)
    {
        Wire::Request r = request("prompt");
        r.turn = turn;
        r.project = project;
        r.session = mainSession;
        r.providerID = u"prov"_s;
        r.modelID = u"mod"_s;
        r.text = u"Fix the build"_s;
        return r;
    }

    // Starts a turn over a link of its own and waits until its prompt reached OpenCode, which
    // comes only once the turn listens to the event stream.
    WireTestClient *startTurn(const QString &turn)
    {
        WireTestClient *client = connect(localKey(), u"Phone"_s, promptRequest(turn));
        // The wait is for any post on record, so a test that starts a second turn must call
        // clearRequests first. Otherwise an older post satisfies it at once, and events played
        // next could come before the new turn listens.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(promptPath).isEmpty(); }));
        return client;
    }

    void play(const QList<QJsonObject> &events)
    {
        for (const auto &e : events)
            opencode.sendEvent(e);
    }

    // Waits for at least that many events, because further ones may arrive in the same pass of the
    // event loop.
    static bool waitForEvents(const WireTestClient &client, qsizetype count)
    {
        return FakeOpenCodeServer::waitUntil([&] { return answer(client).size() >= count; });
    }
};

// Each case plays a stream of OpenCode events into one turn and compares every wire event the
// client got, in order. After the stream it checks that the prompt was posted once, with the
// project as its directory and with the right model and text.
TEST_F(TurnRequestsTest, ScriptedStreamsGiveTheirWireEventsInOrder)
{
    struct Case {
        const char *name;
        std::function<void(TurnRequestsTest &)> setUp;
        QList<QJsonObject> stream;
        QStringList expected; // between the opening "status" and "background" and the end
    };
    // Marks "msg_u" as the user's message, so the turn can tell that the part that follows is the
    // prompt itself. That part gives no event in the first case.
    const QJsonObject userMessage = event(
        u"message.updated"_s,
        QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, u"msg_u"_s}, {u"sessionID"_s, mainSession}, {u"role"_s, u"user"_s}}}});
    // Worked out through the same conversion that summary uses, so the expected line holds
    // whatever Date's reference moment is.
    const QString shellStart = QString::number(Date::fromUnixMilliseconds(1765000000000.0).sinceReference, 'f', 0);

    // In the first case the opening delta of each part goes out at once and the later ones are
    // held. The clock doesn't move here, so the held text comes out at idle, as each part's full
    // text: "Think" and "ing." end as "Thinking.", and "Hel", "lo" and "!" as "Hello!".
    const Case cases[] = {
        {"text and reasoning: the first delta at once, the rest held, the complete text at idle",
         {},
         {userMessage, partUpdated({{u"id"_s, u"prt_u"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u"Fix the build"_s}}, u"msg_u"_s),
          assistantMessage(), partUpdated({{u"id"_s, u"prt_r"_s}, {u"type"_s, u"reasoning"_s}, {u"text"_s, u""_s}}),
          delta(u"prt_r"_s, u"Think"_s), delta(u"prt_r"_s, u"ing."_s),
          partUpdated({{u"id"_s, u"prt_t"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u""_s}}), delta(u"prt_t"_s, u"Hel"_s),
          delta(u"prt_t"_s, u"lo"_s), delta(u"prt_t"_s, u"!"_s), idle()},
         {u"part reasoning prt_r \"\""_s, u"part reasoning prt_r \"Think\""_s, u"part text prt_t \"\""_s,
          u"part text prt_t \"Hel\""_s, u"part reasoning prt_r \"Thinking.\""_s, u"part text prt_t \"Hello!\""_s,
          u"diff []"_s, u"idle"_s, u"done"_s}},
        {"tool parts with their file and preview; another session's parts and idle change nothing",
         {},
         {assistantMessage(),
          partUpdated({{u"id"_s, u"prt_w"_s},
                       {u"type"_s, u"tool"_s},
                       {u"tool"_s, u"write"_s},
                       {u"callID"_s, u"call_1"_s},
                       {u"state"_s, QJsonObject{{u"status"_s, u"running"_s},
                                                {u"input"_s, QJsonObject{{u"filePath"_s, u"/p/a.txt"_s},
                                                                         {u"content"_s, u"hello"_s}}}}}}),
          event(u"message.part.updated"_s,
                QJsonObject{{u"part"_s, QJsonObject{{u"id"_s, u"prt_x"_s}, {u"sessionID"_s, u"ses_other"_s},
                                                   {u"messageID"_s, u"msg_x"_s}, {u"type"_s, u"text"_s},
                                                   {u"text"_s, u"elsewhere"_s}}}}),
          idle(u"ses_other"_s),
          partUpdated({{u"id"_s, u"prt_b"_s},
                       {u"type"_s, u"tool"_s},
                       {u"tool"_s, u"bash"_s},
                       {u"state"_s, QJsonObject{{u"status"_s, u"completed"_s},
                                                {u"input"_s, QJsonObject{{u"command"_s, u"make"_s}}},
                                                {u"output"_s, u"ok"_s}}}}),
          idle()},
         {u"part tool prt_w write/running /p/a.txt hello"_s, u"part tool prt_b bash/completed - ok"_s, u"diff []"_s,
          u"idle"_s, u"done"_s}},
        {"a child session's permission is routed to the turn with the pending list; another root's is not",
         [](TurnRequestsTest &t) {
             // The parent id ties ses_child to the turn's session. ses_other is known too but has
             // no parent, so it is the root of a tree of its own and its permissions belong to no
             // turn here.
             t.sessionRecords.insert(u"ses_child"_s, QJsonObject{{u"id"_s, u"ses_child"_s}, {u"parentID"_s, mainSession}});
             t.sessionRecords.insert(u"ses_other"_s, QJsonObject{{u"id"_s, u"ses_other"_s}});
             const QJsonObject child = permissionAsk(u"per_child"_s, u"ses_child"_s, u"rm -rf build"_s);
             const QJsonObject other = permissionAsk(u"per_other"_s, u"ses_other"_s, u"ls"_s);
             const QJsonObject own = permissionAsk(u"per_own"_s, mainSession, u"git push"_s);
             // Each entry is the whole pending list at one moment, and per_other is in all of
             // them. With it filtered out they read child, then child and own, then own, then
             // nothing, which are the four permission events expected. The second event still
             // names per_child, since the event shows the first one pending and not the newest.
             t.pendingAnswers = {QJsonArray{other, child}, QJsonArray{other, child, own}, QJsonArray{other, own},
                                 QJsonArray{other}};
         },
         {event(u"permission.asked"_s, permissionAsk(u"per_other"_s, u"ses_other"_s, u"ls"_s)),
          event(u"permission.asked"_s, permissionAsk(u"per_child"_s, u"ses_child"_s, u"rm -rf build"_s)),
          event(u"permission.asked"_s, permissionAsk(u"per_own"_s, mainSession, u"git push"_s)),
          event(u"permission.replied"_s, QJsonObject{{u"sessionID"_s, u"ses_child"_s}, {u"requestID"_s, u"per_child"_s},
                                                     {u"reply"_s, u"once"_s}}),
          event(u"permission.replied"_s, QJsonObject{{u"sessionID"_s, mainSession}, {u"requestID"_s, u"per_own"_s},
                                                     {u"reply"_s, u"once"_s}}),
          idle()},
         {u"permission per_child [per_child@ses_child]"_s, u"permission per_child [per_child@ses_child,per_own@ses_main]"_s,
          u"permission per_own [per_own@ses_main]"_s, u"permission - []"_s, u"diff []"_s, u"idle"_s, u"done"_s}},
        {"question, todos and usage with the model's context limit and the session's cost",
         {},
         {event(u"session.updated"_s, QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, mainSession},
                                                                         {u"title"_s, u"Fix the build"_s},
                                                                         {u"cost"_s, 0.25}}}}),
          event(u"question.asked"_s,
                QJsonObject{{u"id"_s, u"que_1"_s},
                            {u"sessionID"_s, mainSession},
                            {u"questions"_s, QJsonArray{QJsonObject{
                                                 {u"question"_s, u"Which database?"_s},
                                                 {u"header"_s, u"Database"_s},
                                                 {u"options"_s, QJsonArray{QJsonObject{{u"label"_s, u"Postgres"_s}}}}}}}}),
          event(u"question.replied"_s, QJsonObject{{u"sessionID"_s, mainSession}, {u"requestID"_s, u"que_1"_s}}),
          event(u"todo.updated"_s,
                QJsonObject{{u"sessionID"_s, mainSession},
                            {u"todos"_s, QJsonArray{QJsonObject{{u"id"_s, u"1"_s}, {u"content"_s, u"Read the log"_s},
                                                                {u"status"_s, u"completed"_s}, {u"priority"_s, u"high"_s}},
                                                    QJsonObject{{u"content"_s, u"Fix it"_s}}}}}),
          assistantMessage({{u"providerID"_s, u"prov"_s},
                            {u"modelID"_s, u"mod"_s},
                            {u"cost"_s, 0.01},
                            {u"tokens"_s, QJsonObject{{u"input"_s, 1200}, {u"output"_s, 80}, {u"reasoning"_s, 16},
                                                      {u"cache"_s, QJsonObject{{u"read"_s, 300}, {u"write"_s, 0}}}}}}),
          idle()},
         {u"status title=Fix the build"_s, u"question que_1 Which database?"_s,
          u"todos 1:completed:Read the log,todo-1:pending:Fix it"_s, u"usage 1200/80/16/300 ctx=200000 cost=0.25"_s,
          u"diff []"_s, u"idle"_s, u"done"_s}},
        {"background jobs from shells the turn's session leaves running",
         {},
         {event(u"shell.created"_s,
                QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, u"shl_1"_s},
                                                   {u"status"_s, u"running"_s},
                                                   {u"command"_s, u"npm run dev"_s},
                                                   {u"metadata"_s, QJsonObject{{u"sessionID"_s, mainSession}}},
                                                   {u"time"_s, QJsonObject{{u"started"_s, 1765000000000.0}}}}}}),
          event(u"shell.backgrounded"_s, QJsonObject{{u"sessionID"_s, mainSession}, {u"shellID"_s, u"shl_1"_s}}),
          event(u"shell.exited"_s, QJsonObject{{u"id"_s, u"shl_1"_s}, {u"exitCode"_s, 0}}), idle()},
         {QString(u"background [shl_1:shell:npm run dev:"_s + shellStart + u']'), u"background []"_s, u"diff []"_s, u"idle"_s,
          u"done"_s}},
        {"the session's diff from its messages at idle",
         [](TurnRequestsTest &t) {
             // The diff is carried by the user's message, in its summary, so a message without any
             // parts is enough to give "src/a.c+3-1".
             t.messages = QJsonArray{QJsonObject{
                 {u"info"_s,
                  QJsonObject{{u"id"_s, u"msg_u"_s},
                              {u"role"_s, u"user"_s},
                              {u"summary"_s, QJsonObject{{u"diffs"_s, QJsonArray{QJsonObject{
                                                                          {u"file"_s, u"src/a.c"_s},
                                                                          {u"patch"_s, u"@@ -1 +1 @@"_s},
                                                                          {u"additions"_s, 3},
                                                                          {u"deletions"_s, 1},
                                                                          {u"status"_s, u"modified"_s}}}}}}}},
                 {u"parts"_s, QJsonArray{}}}};
         },
         {idle()},
         {u"diff [src/a.c+3-1]"_s, u"idle"_s, u"done"_s}},
        {"a session error fails the turn, transient by its retry class",
         {},
         {event(u"session.error"_s,
                QJsonObject{{u"sessionID"_s, mainSession},
                            {u"error"_s, QJsonObject{{u"name"_s, u"APIError"_s},
                                                     {u"data"_s, QJsonObject{{u"message"_s, u"Rate limit reached\nretry later"_s},
                                                                             {u"statusCode"_s, 429},
                                                                             {u"isRetryable"_s, true}}}}}}),
          idle()},
         {u"failed Rate limit reached transient"_s, u"done"_s}},
        {"a session error of another kind is not transient",
         {},
         {event(u"session.error"_s,
                QJsonObject{{u"sessionID"_s, mainSession},
                            {u"error"_s, QJsonObject{{u"name"_s, u"ProviderAuthError"_s},
                                                     {u"data"_s, QJsonObject{{u"providerID"_s, u"prov"_s},
                                                                             {u"message"_s, u"Invalid API key"_s}}}}}})},
         {u"failed Invalid API key"_s, u"done"_s}},
    };

    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fields go back to their defaults before the case's own setup, since a case sets only
        // what it needs and would otherwise inherit the messages or pending permissions of the one
        // before.
        messages = {};
        pendingAnswers = {QJsonArray{}};
        pendingCalls = 0;
        if (c.setUp)
            c.setUp(*this);
        opencode.clearRequests();
        // The running number gives each case a turn id of its own, as a finished turn stays known
        // under its id.
        WireTestClient *client = startTurn(u"turn-"_s + QString::number(index++));
        play(c.stream);
        ASSERT_TRUE(client->waitFinished());
        const QList<Wire::Event> events = answer(*client);
        // Every turn opens with a status and an empty background list, so the tables leave both
        // out.
        EXPECT_EQ(summaries(events), (QStringList{u"status"_s, u"background []"_s} + c.expected));
        for (const auto &e : events) {
            // A client that follows several sessions sorts events by their session. The failure,
            // idle and done events are exempt from this check.
            if (!e.is(Wire::EventKind::failed) && !e.is(Wire::EventKind::idle) && !e.is(Wire::EventKind::done)) {
                EXPECT_EQ(e.session, mainSession) << summary(e).toStdString();
            }
        }

        // The prompt as OpenCode got it: the directory as a query item, the model and the text.
        const auto posts = opencode.requestsTo(promptPath);
        ASSERT_EQ(posts.size(), 1);
        EXPECT_EQ(posts.first().queryValue(u"directory"), project);
        const QJsonObject body = posts.first().json().toObject();
        EXPECT_EQ(body.value(u"model"_s).toObject().value(u"modelID"_s).toString(), u"mod"_s);
        EXPECT_EQ(body.value(u"parts"_s).toArray().first().toObject().value(u"text"_s).toString(), u"Fix the build"_s);
    }
}

// Covers two turns that don't end through an idle event: a built-in command, which is answered by
// a request to OpenCode, and a prompt whose post is refused.
TEST_F(TurnRequestsTest, NewSessionBuiltinsAndARefusedPost)
{
    opencode.route("POST", u"/session"_s,
                   FakeReply::json(QJsonObject{{u"id"_s, u"ses_new"_s}, {u"title"_s, u"New session"_s}}));
    opencode.route("POST", u"/session/ses_new/share"_s,
                   FakeReply::json(QJsonObject{{u"share"_s, QJsonObject{{u"url"_s, u"https://opncd.ai/s/abc"_s}}}}));
    // With neither session nor text, the turn has to create a session first and then share it. The
    // share post must go to the new id, ses_new.
    Wire::Request share = promptRequest(u"turn-share"_s);
    share.session.reset();
    share.text.reset();
    share.command = u"share"_s;
    WireTestClient *client = ask(share);
    const QList<Wire::Event> events = answer(*client);
    // The list is exact: a shared session gives no "background" and no "diff", unlike a turn that
    // follows the event stream to its end.
    EXPECT_EQ(answerKinds(*client), (QStringList{u"status"_s, u"part"_s, u"idle"_s, u"done"_s}));
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events.at(0).session, u"ses_new"_s);
    EXPECT_EQ(events.at(1).part.value_or(TurnPart{}).text, u"Shared: https://opncd.ai/s/abc"_s);
    EXPECT_EQ(opencode.requestsTo(u"/session/ses_new/share"_s).size(), 1);

    // A prompt OpenCode refuses ends the turn with its error once the stream brings anything.
    opencode.route("POST", promptPath,
                   FakeReply::json(QJsonObject{{u"name"_s, u"BadRequest"_s},
                                               {u"data"_s, QJsonObject{{u"message"_s, u"Model not found"_s}}}},
                                   400));
    WireTestClient *refused = startTurn(u"turn-refused"_s);
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turns.run(u"turn-refused"_s) != nullptr; }));
    // The refusal is seen at the next event after the client has read the 400, which the fake
    // server cannot tell apart from having sent it: keep the stream bringing events until then.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
        play({assistantMessage()});
        return refused->finishedAfterDone();
    }));
    const QStringList kinds = answerKinds(*refused);
    // Only the last two events are compared, because the number before them depends on how often
    // the loop above had to play its message.
    ASSERT_GE(kinds.size(), 2);
    EXPECT_EQ(kinds.mid(kinds.size() - 2), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_TRUE(answer(*refused).value(kinds.size() - 2).text.value_or(QString()).contains(u"Model not found"_s));
}

// A session id that is not one path segment never reaches OpenCode: ".." would turn the prompt
// post into a request on another route.
TEST_F(TurnRequestsTest, ASessionIdThatIsNotOnePathSegmentIsRefusedBeforeThePost)
{
    for (const QString &session : {u"."_s, u".."_s}) {
        SCOPED_TRACE(session.toStdString());
        // The id becomes part of the turn's name, so the two rounds use different turns.
        Wire::Request request = promptRequest(u"turn-dots"_s + session);
        request.session = session;
        WireTestClient *client = connect(localKey(), u"Phone"_s, request);
        // Events keep coming while it waits, so a failure that is noticed only at the stream's
        // next event would show as well.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
            play({assistantMessage()});
            return client->finishedAfterDone();
        }));
        const QList<Wire::Event> events = answer(*client);
        ASSERT_GE(events.size(), 2);
        EXPECT_EQ(events.at(events.size() - 2).kind, u"failed"_s);
        EXPECT_EQ(events.at(events.size() - 2).text, u"OpenCode /session/: That name or id isn't valid."_s);
        // Checks for a POST on any route and not just the prompt's, since a path with ".." in it
        // would have landed on a different one.
        for (const FakeRequest &r : opencode.requests())
            EXPECT_NE(r.method, "POST") << r.path.toStdString();
    }
}

// A new session is made with its defaults' rules; a server that took them (as OpenCode does)
// gets no write, one that ignored them gets the write. The rules the creation answered with are
// where that write starts: no read of the session comes between its creation and the write, and
// the list written is the one a read would have led to.
TEST_F(TurnRequestsTest, ANewSessionGetsTheMcpDefaultsBeforeItsPromptWithoutReadingItsRulesAgain)
{
    // Turns github off by default for new sessions. The server list below has github connected, so
    // a rule for it is due.
    mcp.setDefaults({{u"github"_s, false}});
    opencode.route("GET", u"/mcp"_s,
                   FakeReply::json(QJsonObject{{u"github"_s, QJsonObject{{u"status"_s, u"connected"_s}}},
                                               {u"kestrel"_s, QJsonObject{{u"status"_s, u"connected"_s}}}}));
    const auto rule = [](const char *permission, const char *action) {
        return QJsonObject{{u"permission"_s, QString::fromUtf8(permission)}, {u"pattern"_s, u"*"_s},
                           {u"action"_s, QString::fromUtf8(action)}};
    };
    // Takes the first array by value and appends to that copy, so the arrays in the table stay as
    // they are.
    const auto joined = [](QJsonArray first, const QJsonArray &then) {
        for (const QJsonValue &value : then)
            first.append(value);
        return first;
    };
    // Outside the Chats folder the app's own tools are off as well.
    const QJsonArray switches{rule("github_*", "deny"), rule("kestrel_*", "deny")};
    // A written list keeps the session's other rules in their order, drops its old rules for the
    // switched servers and puts the new switches at the end. In the last case kestrel deny, github
    // allow and edit ask become edit ask, github deny, kestrel deny.
    const struct {
        const char *name;
        bool takesBody; // the creation answer shows the body's "permission", as OpenCode's does
        std::optional<QJsonArray> created; // else its "permission", absent when none
        QJsonArray written;
    } cases[] = {
        {"taken at creation", true, std::nullopt, switches},
        {"no rules", false, std::nullopt, switches},
        {"rules to keep", false, QJsonArray{rule("bash", "allow")}, joined({rule("bash", "allow")}, switches)},
        {"switches already there are replaced", false,
         QJsonArray{rule("kestrel_*", "deny"), rule("github_*", "allow"), rule("edit", "ask")},
         joined({rule("edit", "ask")}, switches)},
    };
    int turn = 0;
    QJsonArray sent;
    QJsonArray patched;
    QJsonArray readThenWritten;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent = {};
        patched = {};
        // Set anew in each round because the handler refers to that round's case. It records the
        // rules in the creation request, then answers with those, with the case's own, or with
        // none. The id is always the main session's, so the prompt lands on promptPath.
        opencode.route("POST", u"/session"_s, [&](const FakeRequest &r) {
            sent = r.json().toObject().value(u"permission"_s).toArray();
            QJsonObject answer{{u"id"_s, mainSession}};
            if (c.takesBody)
                answer.insert(u"permission"_s, sent);
            else if (c.created)
                answer.insert(u"permission"_s, *c.created);
            return FakeReply::json(answer);
        });
        opencode.route("PATCH", u"/session/ses_main"_s, [&](const FakeRequest &r) {
            patched = r.json().toObject().value(u"permission"_s).toArray();
            return FakeReply::json(QJsonObject{{u"id"_s, mainSession}, {u"permission"_s, patched}});
        });
        opencode.clearRequests();
        Wire::Request fresh = promptRequest(u"turn-fresh-"_s + QString::number(++turn));
        fresh.session.reset();
        WireTestClient *client = connect(localKey(), u"Phone"_s, fresh);
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(promptPath).isEmpty(); }));
        play({idle()});
        ASSERT_TRUE(client->waitFinished());
        EXPECT_EQ(answerKinds(*client).last(), u"done"_s);

        // Keeps the requests on session paths, as method and path. Only the first ones are
        // compared further down, as the turn may make more after its prompt.
        QStringList order;
        for (const FakeRequest &r : opencode.requests()) {
            if (r.path.startsWith(u"/session"_s))
                order.append(QString::fromLatin1(r.method) + u' ' + r.path);
        }
        EXPECT_EQ(sent, switches);
        // The creation's answer already showed the wanted rules, so the prompt must come straight
        // after it. Nothing was written, so there is no list to compare and the round ends here.
        if (c.takesBody) {
            EXPECT_EQ(order.mid(0, 2), (QStringList{u"POST /session"_s, u"POST "_s + promptPath}))
                << order.join(u"; "_s).toStdString();
            EXPECT_TRUE(opencode.requestsTo(u"/session/ses_main"_s).isEmpty());
            continue;
        }
        EXPECT_EQ(order.mid(0, 3), (QStringList{u"POST /session"_s, u"PATCH /session/ses_main"_s, u"POST "_s + promptPath}))
            << order.join(u"; "_s).toStdString();
        const auto patches = opencode.requestsTo(u"/session/ses_main"_s);
        // requestsTo goes by the path alone, so a single entry rules out a read of the session as
        // well as a second write.
        ASSERT_EQ(patches.size(), 1);
        EXPECT_EQ(patches[0].queryValue(u"directory"), project);
        EXPECT_EQ(patched, c.written);

        // The same defaults written the way a session that showed no rules gets them: read, then write.
        const QString other = u"ses_read"_s;
        // This session starts with the rules that the creation showed in this case, so reading
        // them and using the creation's answer begin from the same list.
        opencode.route("GET", u"/session/"_s + other,
                       FakeReply::json(QJsonObject{{u"id"_s, other}, {u"permission"_s, c.created.value_or(QJsonArray{})}}));
        opencode.route("PATCH", u"/session/"_s + other, [&](const FakeRequest &r) {
            readThenWritten = r.json().toObject().value(u"permission"_s).toArray();
            return FakeReply::json(QJsonObject{{u"id"_s, other}});
        });
        // waitFor runs the event loop until the coroutine is done, so the write has been recorded
        // by the time the lists are compared.
        QCoro::waitFor(mcp.applyDefaults(other, project, OpenCodeAdapter(opencode.port())));
        EXPECT_EQ(readThenWritten, patched);
    }

    // A prompt with switches of its own makes the session with them, in place of the defaults.
    for (const bool takesBody : {true, false}) {
        SCOPED_TRACE(takesBody ? "own switches taken at creation" : "own switches ignored at creation");
        sent = {};
        patched = {};
        opencode.route("POST", u"/session"_s, [&](const FakeRequest &r) {
            sent = r.json().toObject().value(u"permission"_s).toArray();
            QJsonObject answer{{u"id"_s, mainSession}};
            if (takesBody)
                answer.insert(u"permission"_s, sent);
            return FakeReply::json(answer);
        });
        opencode.clearRequests();
        Wire::Request own = promptRequest(u"turn-own-"_s + QString::number(++turn));
        own.session.reset();
        // Names every server the fake lists, so nothing is left for the defaults to decide; github
        // is on here though the defaults turn it off.
        own.mcp = QMap<QString, bool>{{u"github"_s, true}, {u"kestrel"_s, true}};
        WireTestClient *client = connect(localKey(), u"Phone"_s, own);
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(promptPath).isEmpty(); }));
        play({idle()});
        ASSERT_TRUE(client->waitFinished());
        EXPECT_EQ(answerKinds(*client).last(), u"done"_s);
        // Switching github on needs no rule. Switching kestrel on leaves two rules, which make
        // adding and removing MCP servers ask first.
        const QJsonArray switchedOn{rule("kestrel_mcp_add", "ask"), rule("kestrel_mcp_remove", "ask")};
        EXPECT_EQ(sent, switchedOn);
        QStringList order;
        for (const FakeRequest &r : opencode.requests()) {
            // "/mcp" is kept as well, because the order below must also show that the session was
            // made without the server list being fetched first.
            if (r.path.startsWith(u"/session"_s) || r.path == u"/mcp"_s)
                order.append(QString::fromLatin1(r.method) + u' ' + r.path);
        }
        QStringList expected{u"POST /session"_s, u"POST "_s + promptPath};
        // A server that ignored the switches gets them in a write, which belongs between the
        // creation and the prompt: the prompt must not run under the wrong rules.
        if (!takesBody)
            expected.insert(1, u"PATCH /session/ses_main"_s);
        EXPECT_EQ(order.mid(0, expected.size()), expected) << order.join(u"; "_s).toStdString();
        EXPECT_EQ(patched, takesBody ? QJsonArray{} : switchedOn);
    }
}

// A folder's second new session is made while OpenCode lists the folder's servers again, with
// the defaults the last list gave; what the new list changes is written before the prompt.
TEST_F(TurnRequestsTest, AFoldersNextSessionIsMadeWithoutWaitingForItsServersToBeListedAgain)
{
    mcp.setDefaults({{u"github"_s, false}});
    // Answers a server list with each name connected, so the two rounds can differ in which
    // servers exist.
    const auto listed = [](const QStringList &names) {
        QJsonObject servers;
        for (const QString &name : names)
            servers.insert(name, QJsonObject{{u"status"_s, u"connected"_s}});
        return FakeReply::json(servers);
    };
    const auto deny = [](const char *permission) {
        return QJsonObject{{u"permission"_s, QString::fromUtf8(permission)}, {u"pattern"_s, u"*"_s},
                           {u"action"_s, u"deny"_s}};
    };
    QJsonArray sent;
    QJsonArray patched;
    // The creation answers with the rules it was sent, so no write is due on its account. A PATCH
    // in this test can only come from a server list that changed.
    opencode.route("POST", u"/session"_s, [&](const FakeRequest &r) {
        sent = r.json().toObject().value(u"permission"_s).toArray();
        return FakeReply::json(QJsonObject{{u"id"_s, mainSession}, {u"permission"_s, sent}});
    });
    opencode.route("PATCH", u"/session/ses_main"_s, [&](const FakeRequest &r) {
        patched = r.json().toObject().value(u"permission"_s).toArray();
        return FakeReply::json(QJsonObject{{u"id"_s, mainSession}, {u"permission"_s, patched}});
    });
    const auto order = [&] {
        QStringList out;
        for (const FakeRequest &r : opencode.requests()) {
            if (r.path.startsWith(u"/session"_s) || r.path == u"/mcp"_s)
                out.append(QString::fromLatin1(r.method) + u' ' + r.path);
        }
        return out;
    };
    // Connects first and then calls whileMade, which lets a round act while its session is being
    // created and before the prompt is waited for. An assertion that fails in here leaves this
    // lambda alone, and the test carries on.
    const auto runTurn = [&](const QString &turn, const std::function<void()> &whileMade) {
        Wire::Request fresh = promptRequest(turn);
        fresh.session.reset();
        WireTestClient *client = connect(localKey(), u"Phone"_s, fresh);
        whileMade();
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(promptPath).isEmpty(); }));
        play({idle()});
        ASSERT_TRUE(client->waitFinished());
        EXPECT_EQ(answerKinds(*client).last(), u"done"_s);
    };

    // The first one waits for the list.
    opencode.route("GET", u"/mcp"_s, listed({u"github"_s, u"kestrel"_s}));
    opencode.clearRequests();
    runTurn(u"turn-first"_s, [] {});
    // Nothing is known about the folder yet, so the list has to come before the session: without
    // it there would be no names to make rules from.
    EXPECT_EQ(order().mid(0, 3), (QStringList{u"GET /mcp"_s, u"POST /session"_s, u"POST "_s + promptPath}));
    EXPECT_EQ(sent, (QJsonArray{deny("github_*"), deny("kestrel_*")}));
    EXPECT_TRUE(patched.isEmpty());

    // The next one is made while the list is held; the list then shows github gone.
    opencode.route("GET", u"/mcp"_s, FakeReply::hold());
    opencode.clearRequests();
    sent = {};
    runTurn(u"turn-next"_s, [&] {
        // The creation must arrive while the list request is still unanswered. If the turn waited
        // for the list first, this wait would run out.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(u"/session"_s).isEmpty(); }));
        EXPECT_GE(opencode.heldCount(), 1) << "made before the list came";
        EXPECT_TRUE(opencode.requestsTo(promptPath).isEmpty());
        // More than one request may be held, and each needs its answer before the turn can go on.
        while (opencode.heldCount() > 0)
            opencode.releaseHeld(listed({u"kestrel"_s}));
    });
    // The creation still carries the rule for github, as it was made from the first round's list.
    EXPECT_EQ(sent, (QJsonArray{deny("github_*"), deny("kestrel_*")}));
    const QStringList made = order();
    const auto patchAt = made.indexOf(u"PATCH /session/ses_main"_s);
    // indexOf gives -1 for a missing entry, which would pass the comparison below, so the write's
    // presence is checked first.
    ASSERT_GE(patchAt, 0) << made.join(u"; "_s).toStdString();
    EXPECT_LT(patchAt, made.indexOf(u"POST "_s + promptPath)) << made.join(u"; "_s).toStdString();
    // With github gone from the folder its rule goes too, and the list that is written holds the
    // rule for kestrel alone.
    EXPECT_EQ(patched, QJsonArray{deny("kestrel_*")});
}

TEST_F(TurnRequestsTest, ASilentStreamStallsOnTheTurnClock)
{
    WireTestClient *client = startTurn(u"turn-stall"_s);
    // Stops 15 s short of the limit, where the turn must still be open. The next step of 20 s ends
    // 5 s past it, so the two steps together pin the limit from both sides.
    clock.advanceSettling(TurnRunner::stallThreshold - std::chrono::seconds(15));
    EXPECT_FALSE(client->finishedAfterDone());
    clock.advanceSettling(std::chrono::seconds(20));
    ASSERT_TRUE(client->waitFinished());
    const QList<Wire::Event> events = answer(*client);
    // A stalled turn ends in a failure marked transient, without the diff and idle that a finished
    // one sends.
    EXPECT_EQ(summaries(events), (QStringList{u"status"_s, u"background []"_s,
                                              QString(u"failed "_s + TurnRunner::stallText() + u" transient"_s), u"done"_s}));
}

TEST_F(TurnRequestsTest, ATurnOutlivesItsLinkAndResumesWithoutGapOrDuplicate)
{
    const QString turn = u"turn-resume"_s;
    WireTestClient *first = startTurn(turn);
    play({assistantMessage(), partUpdated({{u"id"_s, u"prt_t"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u""_s}}),
          delta(u"prt_t"_s, u"Hel"_s)});
    ASSERT_TRUE(waitForEvents(*first, 4)); // status, background, two parts
    // The client's copy at the moment its link breaks. Its size is also where the resume has to
    // start.
    const QList<Wire::Event> held = answer(*first);
    first->socket().abort();
    const LiveTurns::Run *run = turns.run(turn);
    ASSERT_NE(run, nullptr);
    // The server learns of the broken link a little later. Events played before the run is
    // detached might still be sent to the dead link, and the test would no longer cover a turn
    // without a listener.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !run->attached(); }));

    // While nobody listens the turn goes on and keeps what it emits.
    play({delta(u"prt_t"_s, u"lo"_s), event(u"permission.asked"_s, permissionAsk(u"per_1"_s, mainSession, u"ls"_s))});
    // The permission goes out at once and makes the run grow, while the "lo" delta is held. That
    // is why the final list has the permission before the full text "Hello".
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return run->size() > std::size_t(held.size()); }));

    Wire::Request resume = request("resume");
    resume.turn = turn;
    // The position counts from zero, so the number of events held is the index of the first one
    // missing: with events 0 to 3 in hand it asks for number 4 on.
    resume.from = held.size();
    WireTestClient *second = connect(localKey(), u"Phone"_s, resume);
    // The idle must wait until the new link is attached, so the second client gets the kept events
    // as a replay and the end of the turn live.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return run->attached(); }));
    play({idle()});
    ASSERT_TRUE(second->waitFinished());

    const QList<Wire::Event> rest = answer(*second);
    // The two parts joined must match the run's own record byte for byte. A lost event, a repeated
    // one or a changed field would each show here.
    EXPECT_EQ(encoded(held + rest), encoded(run->replay()));
    EXPECT_EQ(summaries(held + rest),
              (QStringList{u"status"_s, u"background []"_s, u"part text prt_t \"\""_s, u"part text prt_t \"Hel\""_s,
                           u"permission per_1 [per_1@ses_main]"_s, u"part text prt_t \"Hello\""_s, u"diff []"_s,
                           u"idle"_s, u"done"_s}));
}

// A turn nobody knows and a request that names no turn are answered alike, whatever position is
// asked for.
TEST_F(TurnRequestsTest, ResumeOfATurnNotKeptAnswersUnknownAlone)
{
    const struct {
        const char *name;
        std::optional<QString> turn;
    } cases[] = {{"no such turn", u"turn-never"_s}, {"no turn named", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Wire::Request resume = request("resume");
        resume.turn = c.turn;
        resume.from = 3;
        WireTestClient *client = connect(localKey(), u"Phone"_s, resume);
        ASSERT_TRUE(waitForEvents(*client, 1));
        // Nothing follows "unknown", "done" included.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(answerKinds(*client), QStringList{u"unknown"_s});
    }
}

// OpenCode follows a session's error with its idle. A turn of that session started at once must
// not take that idle for its own end, so it does not start on the connection its last turn left;
// once a turn of it ended on its idle, the next one starts on the kept connection.
TEST_F(TurnRequestsTest, ANextTurnOfTheSameSessionStartsOnTheLastOnesStreamOnlyAfterItsIdle)
{
    pendingAnswers = {QJsonArray{}, QJsonArray{}, QJsonArray{}};
    WireTestClient *first = startTurn(u"turn-first"_s);
    // The error comes without its idle, so the first turn ends while that idle could still turn up
    // on its connection.
    play({event(u"session.error"_s,
                QJsonObject{{u"sessionID"_s, mainSession},
                            {u"error"_s, QJsonObject{{u"name"_s, u"UnknownError"_s},
                                                     {u"data"_s, QJsonObject{{u"message"_s, u"boom"_s}}}}}})});
    ASSERT_TRUE(first->waitFinished());
    EXPECT_EQ(summaries(answer(*first)).mid(2), (QStringList{u"failed boom"_s, u"done"_s}));
    ASSERT_EQ(opencode.requestsTo(u"/event"_s).size(), 1);

    // Cleared so that the next check counts only connections opened for the second turn, and so
    // that startTurn waits for that turn's own prompt.
    opencode.clearRequests();
    WireTestClient *next = startTurn(u"turn-next"_s);
    EXPECT_EQ(opencode.requestsTo(u"/event"_s).size(), 1) << "a connection of its own";
    // This time the turn ends on its idle, so no late one is owed on this connection and the third
    // turn may take it over.
    play({idle()});
    ASSERT_TRUE(next->waitFinished());
    const QStringList toIdle{u"status"_s, u"background []"_s, u"diff []"_s, u"idle"_s, u"done"_s};
    EXPECT_EQ(summaries(answer(*next)), toIdle);

    opencode.clearRequests();
    WireTestClient *third = startTurn(u"turn-third"_s);
    // startTurn has returned, so the third prompt was posted and its turn is listening. Without a
    // new "/event" request it must be using the stream the second turn left.
    EXPECT_TRUE(opencode.requestsTo(u"/event"_s).isEmpty()) << "the kept connection";
    play({idle()});
    ASSERT_TRUE(third->waitFinished());
    EXPECT_EQ(summaries(answer(*third)), toIdle);
}

TEST_F(TurnRequestsTest, AWatchFollowsTheSessionUntilItsLinkCloses)
{
    Wire::Request watch = request("watch");
    watch.project = project;
    watch.session = mainSession;
    WireTestClient *client = connect(localKey(), u"Workspace"_s, watch);
    // A watch posts no prompt, so the open stream is the sign that it listens; anything played
    // earlier would be lost.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.streamCount() == 1; }));
    play({event(u"message.updated"_s,
                QJsonObject{{u"info"_s, QJsonObject{{u"id"_s, u"msg_u"_s}, {u"sessionID"_s, mainSession}, {u"role"_s, u"user"_s}}}}),
          partUpdated({{u"id"_s, u"prt_u"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u"Hi"_s}}, u"msg_u"_s), idle(),
          event(u"todo.updated"_s, QJsonObject{{u"sessionID"_s, mainSession}, {u"todos"_s, QJsonArray{}}})});
    ASSERT_TRUE(waitForEvents(*client, 5));
    // Neither the opening "status" nor the closing "done" of a turn is here: a watch isn't one and
    // lasts as long as its link.
    EXPECT_EQ(summaries(answer(*client)),
              (QStringList{u"background []"_s, u"part user prt_u \"Hi\""_s, u"diff []"_s, u"idle"_s, u"todos "_s}));

    client->socket().abort();
    // The watch lets go of the stream; the connection itself is kept a while for the next turn.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return EventStreamHub::shared().subscriptionCount() == 0; }));
    // A timer left on the turn clock would mean that the watch had not been fully torn down.
    EXPECT_EQ(clock.pendingCount(), 0);
}

// A revoked device loses its links at once, and is told why on each, so it stops rather than
// retry a Mac it would take for unreachable.
TEST_F(TurnRequestsTest, ADeviceThatIsNoLongerPairedLosesItsOpenLinksAtOnce)
{
    const QByteArray otherKey = QByteArray::fromHex("09") + QByteArray(31, '\0');
    // Each case changes the list of paired devices in its own way, and cut says whether the phone
    // must lose its links. The last case changes another device's entry, so it shows that a change
    // to the list alone cuts nobody off.
    const struct Case {
        const char *name;
        std::function<void()> change;
        bool cut;
    } cases[] = {
        {"revoked", [this] { pairing.remove(u"PHONE-Phone"_s); }, true},
        {"paired again under its id with another key",
         [this, otherKey] {
             pairing.add(PairedPeer{u"PHONE-Phone"_s, u"Phone"_s, DeviceRole::phone, otherKey, Date::now(), false});
         },
         true},
        {"every device revoked", [this] { pairing.clear(); }, true},
        // As a person does it while Kestrel runs: the list in the file emptied by hand.
        {"the list emptied in the settings file",
         [this] {
             // The current pairing has to be written out before the file is edited by hand, or
             // there might be no line for it to empty.
             ASSERT_TRUE(settings.sync());
             QFile file(settings.filePath());
             ASSERT_TRUE(file.open(QIODevice::ReadOnly));
             QByteArrayList lines = file.readAll().split('\n');
             file.close();
             for (QByteArray &line : lines) {
                 // Replaces the whole line that begins with the paired devices' key and leaves the
                 // other settings alone.
                 if (line.startsWith(Pairing::pairedPeersKey.data()))
                     line = QByteArray(Pairing::pairedPeersKey.data()) + "=[]";
             }
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(lines.join('\n'));
             file.close();
             // Makes the running program take the edited file, as it would after a change from
             // outside.
             settings.reload();
         },
         true},
        {"another device revoked",
         [this, otherKey] {
             pairStranger(u"MAC-Other"_s, otherKey);
             pairing.remove(u"MAC-Other"_s);
         },
         false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Paired again in every round, because most rounds end with the phone's pairing gone or
        // its key replaced.
        const QByteArray phoneKey = pairPhone();
        Wire::Request watch = request("watch");
        watch.project = project;
        watch.session = mainSession;
        // Whether a client was sent the part with that text.
        const auto saw = [](const WireTestClient &client, const QString &text) {
            const QList<Wire::Event> events = answer(client);
            return std::any_of(events.begin(), events.end(),
                               [&](const Wire::Event &e) { return e.part && e.part->text == text; });
        };
        // Three links are open during the change: the workspace's under the local key, and a watch
        // and a turn under the phone's. The workspace serves as the witness that events still
        // flow.
        WireTestClient *workspace = connect(localKey(), u"Workspace"_s, watch);
        WireTestClient *watcher = connect(phoneKey, u"Phone"_s, watch);
        const QString turn = u"turn-cut-%1"_s.arg(++round);
        WireTestClient *prompter = connect(phoneKey, u"Phone"_s, promptRequest(turn));
        // The requests aren't cleared between rounds, so the post of round 3 is the third on
        // record.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.requestsTo(promptPath).size() == round; }));
        const LiveTurns::Run *run = turns.run(turn);
        ASSERT_NE(run, nullptr);
        ASSERT_TRUE(run->attached());
        play({assistantMessage(), partUpdated({{u"id"_s, u"prt_1"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u"Before"_s}})});
        // Each link must have shown that it works before the change; otherwise its silence
        // afterwards would prove nothing.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
            [&] { return saw(*workspace, u"Before"_s) && saw(*watcher, u"Before"_s) && saw(*prompter, u"Before"_s); }));
        // The events so far are counted, so that everything sent after the change can be compared
        // as a whole.
        const qsizetype watchedBefore = answer(*watcher).size();
        const qsizetype promptedBefore = answer(*prompter).size();

        // Nothing runs the event loop between this call and the check that follows, so the run
        // must be detached by the time the change returns.
        c.change();
        // Torn down in the change itself: nothing that comes after it reaches the device.
        EXPECT_EQ(!run->attached(), c.cut);
        play({partUpdated({{u"id"_s, u"prt_1"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u"After"_s}})});
        // Once the workspace has the new text, OpenCode's event has been through the server. That
        // gives weight to its absence on the two cut links.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return saw(*workspace, u"After"_s); }));
        if (c.cut) {
            EXPECT_TRUE(watcher->waitFinished(std::chrono::seconds(2)));
            EXPECT_TRUE(prompter->waitFinished(std::chrono::seconds(2)));
            // finishedAfterDone tells an ending with "done" from a connection that merely dropped,
            // which the device might take for a Mac out of reach and try again.
            EXPECT_TRUE(watcher->finishedAfterDone()) << "ended by the server's word, not cut";
            // Told why under the channel, and nothing else: no part of the turn after the change.
            Wire::Event refusal = Wire::Event::failed(u"This device isn't paired with this Mac."_s);
            // The flag is part of the comparison: besides the text, the device gets a mark that it
            // was refused.
            refusal.refused = true;
            const QList<Wire::Event> told{refusal, Wire::Event::done()};
            EXPECT_EQ(answer(*watcher).mid(watchedBefore), told);
            EXPECT_EQ(answer(*prompter).mid(promptedBefore), told);
            EXPECT_FALSE(run->attached());
            // And its key opens nothing new.
            WireTestClient *again = ServerFixture::run(phoneKey, u"Phone"_s, watch);
            // A new connection with the old key gets no event under the channel, but it does get a
            // plain one, so the device isn't left without an answer.
            EXPECT_TRUE(again->events().isEmpty()) << again->kinds().join(u' ').toStdString();
            EXPECT_FALSE(again->plainEvents().isEmpty());
        } else {
            EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return saw(*watcher, u"After"_s) && saw(*prompter, u"After"_s); }));
            EXPECT_EQ(watcher->phase(), WireTestClient::Phase::streaming);
            EXPECT_TRUE(run->attached());
        }
        // The workspace's own link is no device's: it never goes with one.
        EXPECT_EQ(workspace->phase(), WireTestClient::Phase::streaming);
        for (WireTestClient *client : {workspace, watcher, prompter})
            client->socket().abort();
        // A cut link doesn't end its turn, so the turn is brought to its end here. Left running,
        // it would take part in the next round's events for the same session.
        play({idle()});
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return run->done(); }));
    }
}

// The scheduled run and the watching client meet only in the session: the run creates it and the
// watch already follows it. The test calls the scheduler directly and doesn't set it in env, so
// the request handling of schedules plays no part.
TEST_F(TurnRequestsTest, AScheduledPromptRunsWhileAWatchingClientSeesItsEvents)
{
    // OpenCode opens the new session the scheduled prompt asks for.
    opencode.route("POST", u"/session"_s, FakeReply::json(QJsonObject{{u"id"_s, mainSession}}));
    ManualTimers timers;
    WakeWatch wake{timers, [] { return WakeWatch::Reading{}; }};
    // The scheduler gets the fixture's turns and clock, so its run can be looked up like a
    // client's. The backend also gets the fixture's MCP switches, because the run makes a new
    // session.
    Scheduler scheduler{[this]() -> std::shared_ptr<TurnBackend> {
                            return std::make_shared<AdapterTurnBackend>(OpenCodeAdapter(opencode.port()), nullptr, &mcp);
                        },
                        SchedulerOptions{&settings, &turns, &clock, &Attention::shared(), &wake,
                                         [] { return QTimeZone(QByteArrayLiteral("UTC")); }}};
    ScheduledTask task;
    task.id = u"nightly"_s;
    task.project = project;
    task.prompt = u"Fix the build"_s;
    task.cron = u"0 3 * * *"_s;
    ASSERT_TRUE(scheduler.save(task).ok());

    Wire::Request watch = request("watch");
    watch.project = project;
    watch.session = mainSession;
    WireTestClient *watcher = connect(localKey(), u"Workspace"_s, watch);
    // The watch must be listening before the run starts, or it could miss the first events of the
    // turn.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.streamCount() == 1; }));

    scheduler.runNow(u"nightly"_s);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !opencode.requestsTo(promptPath).isEmpty(); }));
    play({assistantMessage(), partUpdated({{u"id"_s, u"prt_t"_s}, {u"type"_s, u"text"_s}, {u"text"_s, u"Fixed."_s}}),
          idle()});
    // The outcome is recorded after the turn has ended, some passes of the event loop after the
    // idle was played.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return scheduler.tasks()[0].lastOutcome != u"running"_s; }));

    const ScheduledTask &recorded = scheduler.tasks()[0];
    EXPECT_EQ(recorded.lastOutcome, u"succeeded"_s);
    EXPECT_EQ(recorded.lastSessionID, mainSession);
    // The task records the id of its last turn, which leads to the run and its kept events even
    // after it has ended.
    const LiveTurns::Run *run = turns.run(*recorded.lastTurnID);
    ASSERT_TRUE(run);
    const QStringList replayed = summaries(run->replay());
    EXPECT_TRUE(replayed.contains(u"part text prt_t \"Fixed.\""_s));
    // A scheduled turn closes with the same three events as one a client asked for, so a replay of
    // it reads no differently.
    EXPECT_EQ(replayed.last(3), (QStringList{u"diff []"_s, u"idle"_s, u"done"_s}));

    // Four events are the least that cover the run for a watch: the opening background list, the
    // text part, the diff and the idle.
    ASSERT_TRUE(waitForEvents(*watcher, 4));
    const QStringList watched = summaries(answer(*watcher));
    EXPECT_TRUE(watched.contains(u"part text prt_t \"Fixed.\""_s)) << watched.join(u'|').toStdString();
    EXPECT_TRUE(watched.contains(u"idle"_s));
}

} // namespace
} // namespace kestrel::test
