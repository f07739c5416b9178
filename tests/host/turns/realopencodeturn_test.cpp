// A turn against the pinned OpenCode release and the model stub, driven straight through the
// OpenCode client: the provider configuration, the event stream and the permission round trip.
#include "host/opencode/opencodeeventstream.h"
#include "stubbedopencode.h"
#include "support/await.h"
#include "support/fakeopencodeserver.h"

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::ModelStub;
using test::StubbedOpenCode;

// What OpenCode told about one session until it went idle.
struct SessionRecord {
    // Event types in order of arrival; the tests print them when a turn does not reach idle.
    QStringList types;
    QHash<QString, QJsonObject> parts; // by part id, the last update
    // Needed to tell the answer from the prompt, because the user's own text also arrives as a
    // text part.
    QSet<QString> assistantMessages;
    QList<PermissionRequest> permissions;
    QStringList errors;
    bool idle = false;

    // The role is looked up here and not when a part arrives, so a text part that came before its
    // message's update is still recognised as the assistant's.
    QString answerText() const
    {
        QString text;
        for (const QJsonObject &part : parts) {
            if (part.value(u"type"_s) == u"text"_s && assistantMessages.contains(part.value(u"messageID"_s).toString()))
                text = part.value(u"text"_s).toString();
        }
        return text;
    }
    // Gives the last state received for a part of the named tool, because later updates replace
    // earlier ones under the same part id; nullopt means that the tool was never used.
    std::optional<QJsonObject> tool(const QString &name) const
    {
        for (const QJsonObject &part : parts) {
            if (part.value(u"type"_s) == u"tool"_s && part.value(u"tool"_s) == name)
                return part;
        }
        return std::nullopt;
    }
};

class RealOpenCodeTurn : public ::testing::Test {
protected:
    // Starts one server for the whole suite. A failed start is only remembered here, and SetUp()
    // reports it in each test.
    static void SetUpTestSuite()
    {
        if (!StubbedOpenCode::installed())
            return;
        opencode = new StubbedOpenCode;
        started = opencode->start();
    }
    static void TearDownTestSuite()
    {
        delete opencode;
        opencode = nullptr;
    }
    void SetUp() override
    {
        // Skipping in SetUp() keeps the test body from running, which matters because opencode is
        // still null when nothing is installed.
        if (!StubbedOpenCode::installed())
            GTEST_SKIP() << StubbedOpenCode::skipReason();
        ASSERT_TRUE(started) << opencode->stateText().toStdString();
        adapter = opencode->adapter();
        ASSERT_TRUE(adapter.has_value());
    }

    // Posts a prompt in a new session and reads the session's events until it is idle,
    // answering every permission request with `reply`.
    SessionRecord prompt(const QString &project, const QString &text, const QString &reply)
    {
        SessionRecord record;
        bool connected = false;
        // Subscribes and waits for the connection before the session exists, so that no event of
        // the turn can be missed. The callback refers to connected, which is declared first and so
        // outlives the stream.
        auto stream = adapter->events(project, [&] { connected = true; });
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return connected; }, 30s));
        const auto session = test::await(adapter->createSession(project));
        EXPECT_TRUE(session.ok()) << session.error().description().toStdString();
        // The empty record has idle unset, so the caller's own check fails too.
        if (!session.ok())
            return record;
        const QJsonObject body{
            {u"model"_s, QJsonObject{{u"providerID"_s, u"stub"_s}, {u"modelID"_s, u"stub-model"_s}}},
            {u"parts"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, text}}}}};
        // The reply to this request only confirms that the prompt was accepted; the answer itself
        // comes through the event stream.
        const auto posted = test::await(adapter->request(
            "POST", u"/session/"_s + *session + u"/prompt_async"_s, project, body, OpenCodeAdapter::defaultTimeout));
        EXPECT_TRUE(posted.ok()) << posted.error().description().toStdString();

        const auto handle = [&](const QJsonObject &event) {
            const QString type = event.value(u"type"_s).toString();
            const QJsonObject properties = event.value(u"properties"_s).toObject();
            const QJsonObject part = properties.value(u"part"_s).toObject();
            const QJsonObject info = properties.value(u"info"_s).toObject();
            // The session id sits directly in the properties, in the part or in the info,
            // depending on the event. Where none is found the result is an empty string, which
            // does not match the session, so the event is ignored.
            const QString owner = properties.contains(u"sessionID"_s) ? properties.value(u"sessionID"_s).toString()
                                  : properties.contains(u"part"_s)    ? part.value(u"sessionID"_s).toString()
                                                                      : info.value(u"sessionID"_s).toString();
            if (owner != *session)
                return;
            record.types.append(type);
            if (type == u"message.updated") {
                const QJsonObject info = properties.value(u"info"_s).toObject();
                if (info.value(u"role"_s) == u"assistant"_s)
                    record.assistantMessages.insert(info.value(u"id"_s).toString());
            } else if (type == u"message.part.updated") {
                record.parts.insert(part.value(u"id"_s).toString(), part);
            } else if (type == u"permission.asked") {
                const auto request = OpenCodeAdapter::permissionRequest(properties);
                // ASSERT returns from this lambda alone, so a malformed request is recorded as a
                // failure while the loop goes on reading.
                ASSERT_TRUE(request.has_value());
                record.permissions.append(*request);
                // Answered while the events are being read, because the turn waits for the reply
                // and would not become idle without it.
                const auto answered = test::await(adapter->replyPermission(request->id, project, reply, {}, {}));
                EXPECT_TRUE(answered.ok()) << answered.error().message.toStdString();
            } else if (type == u"session.error") {
                record.errors.append(QString::fromUtf8(QJsonDocument(properties).toJson(QJsonDocument::Compact)));
            } else if (type == u"session.idle") {
                record.idle = true;
            }
        };
        // Each check drains all queued events before deciding. A stream that ends early also stops
        // the wait and passes this expectation, so callers must check record.idle themselves.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil(
            [&] {
                while (const auto event = stream->poll())
                    handle(*event);
                return record.idle || stream->atEnd();
            },
            45s))
            << record.types.join(u' ').toStdString();
        return record;
    }

    static inline StubbedOpenCode *opencode = nullptr;
    static inline bool started = false;
    // Built anew for each test from the shared server.
    std::optional<OpenCodeAdapter> adapter;
};

TEST_F(RealOpenCodeTurn, APromptStreamsTheStubsAnswerAndGoesIdle)
{
    const SessionRecord record = prompt(opencode->newProject(u"answer"_s), u"Say hello"_s, u"once"_s);
    EXPECT_TRUE(record.idle) << record.types.join(u' ').toStdString();
    EXPECT_TRUE(record.errors.isEmpty()) << record.errors.join(u'\n').toStdString();
    EXPECT_TRUE(record.permissions.isEmpty());
    EXPECT_EQ(record.answerText(), QString::fromLatin1(ModelStub::answer));
}

TEST_F(RealOpenCodeTurn, BashAsksFirstAndRunsOnceAnswered)
{
    // The stub serves the whole suite, so its counter may already include requests from another
    // test; only the difference belongs to this turn.
    const int before = opencode->stub.requestCount();
    const SessionRecord record = prompt(opencode->newProject(u"bash"_s), u"Please run bash"_s, u"once"_s);
    EXPECT_TRUE(record.idle) << record.types.join(u' ').toStdString();
    EXPECT_TRUE(record.errors.isEmpty()) << record.errors.join(u'\n').toStdString();
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(record.permissions.size(), 1);
    EXPECT_EQ(record.permissions[0].permission, u"bash"_s);
    EXPECT_EQ(record.permissions[0].patterns, QStringList{QString::fromLatin1(ModelStub::bashCommand)});
    const auto bash = record.tool(u"bash"_s);
    ASSERT_TRUE(bash.has_value());
    const QJsonObject state = bash->value(u"state"_s).toObject();
    EXPECT_EQ(state.value(u"status"_s).toString(), u"completed"_s);
    EXPECT_TRUE(state.value(u"output"_s).toString().contains(u"kestrel-stub"_s)) << state.value(u"output"_s).toString().toStdString();
    EXPECT_EQ(record.answerText(), QString::fromLatin1(ModelStub::answer)) << "the answer after the tool's result";
    // One request makes the model call the tool, and at least one more has to carry the output
    // back before the answer can come.
    EXPECT_GE(opencode->stub.requestCount() - before, 2) << "the tool's result went back to the model";
}

} // namespace
} // namespace kestrel
