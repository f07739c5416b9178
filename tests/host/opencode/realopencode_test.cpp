// The supervisor and client against the pinned OpenCode release itself.
#include "host/opencode/opencodeeventstream.h"
#include "support/await.h"
#include "support/childprocesses.h"
#include "support/fakeopencodeserver.h"
#include "support/realopencode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::prepareOffline;
using test::realOpenCode;

// Follows one OpenCode from start to stop, with each refused call set beside the same call with
// credentials, so a 401 can only come from the missing password.
TEST(RealOpenCode, SupervisedCalledAndStopped)
{
    const QString binary = realOpenCode();
    if (!QFileInfo(binary).isExecutable())
        GTEST_SKIP() << "OpenCode 1.19.5 is not installed at " << binary.toStdString()
                     << " (set KESTREL_TEST_OPENCODE, or run scripts/install-opencode.sh)";

    // HOME and the XDG folders already point into a temporary folder (the test main).
    QTemporaryDir workspace;
    const QString project = workspace.filePath(u"project"_s);
    prepareOffline({qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode"_s, project + u"/.opencode"_s});

    test::SupervisedOpenCode running(workspace.path());
    const auto &env = running.env;
    const auto &supervisor = running.supervisor;
    ASSERT_TRUE(running.start()) << supervisor->state().text().toStdString();
    const int port = supervisor->state().port;
    EXPECT_EQ(supervisor->state().text(), u"OpenCode 1.19.5 · port "_s + QString::number(port));
    EXPECT_EQ(supervisor->api(), OpenCodeAdapter::API::v1);
    // A copy, used for all the calls below; the supervisor itself has no adapter any more once it
    // is stopped.
    const OpenCodeAdapter adapter = *supervisor->adapter();

    // Authenticated calls work; the same call without the password is refused.
    const auto health = test::await(adapter.health());
    ASSERT_TRUE(health.ok()) << health.error().description().toStdString();
    EXPECT_EQ(health->version, u"1.19.5"_s);
    const auto sessions = test::await(adapter.request("GET", u"/session"_s, project));
    ASSERT_TRUE(sessions.ok()) << sessions.error().description().toStdString();
    EXPECT_TRUE(sessions->isArray());
    // An adapter built from the port alone has no password to send. The whole error is compared:
    // path, status and the text used when the answer gives no details.
    const auto anonymous = test::await(OpenCodeAdapter(port).request("GET", u"/session"_s, project));
    ASSERT_FALSE(anonymous.ok());
    EXPECT_EQ(anonymous.error(), AdapterError::http(u"/session"_s, 401, u"HTTP 401, no details"_s));

    // The event stream opens with credentials, and a created session shows up on it.
    bool connected = false;
    auto events = adapter.events(project, [&] { connected = true; });
    // The session is created only once the stream is open; otherwise its event could pass before
    // anyone listens and the loop below would wait for it in vain.
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return connected; }, 30s));
    const auto created = test::await(adapter.request("POST", u"/session"_s, project, QJsonObject{}));
    ASSERT_TRUE(created.ok()) << created.error().description().toStdString();
    const QString sessionId = created->toObject().value(u"id").toString();
    EXPECT_FALSE(sessionId.isEmpty());
    QStringList types;
    bool sawSession = false;
    // Other events may come first, so each type is noted and reading goes on until a session event
    // names the new id. If the stream ends, next() gives no event and the ASSERT leaves the loop
    // with the reason.
    while (!sawSession) {
        const auto event = test::await(events->next());
        ASSERT_TRUE(event) << "the stream ended: "
                           << (events->error() ? events->error()->description().toStdString() : "normally");
        types.append(event->value(u"type").toString());
        sawSession = event->value(u"type").toString().startsWith(u"session."_s)
                     && QJsonDocument(*event).toJson().contains(sessionId.toUtf8());
    }
    // The loop has read at least one event by now, so first() has something to return.
    EXPECT_EQ(types.first(), u"server.connected"_s);
    auto refused = OpenCodeAdapter(port).events(project);
    // A refused stream shows itself as one that ends at once; the reason is read from error()
    // after next() has returned nothing.
    EXPECT_EQ(test::await(refused->next()), std::nullopt);
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->status, 401);
    // Both streams are dropped before the stop, so neither is still reading when the server goes
    // away.
    refused.reset();
    events.reset();

    supervisor->stop();
    // The state and the adapter must have changed when stop() returns, while the process gets up
    // to 15 seconds to disappear. The pid file is looked at last, when no child should be left.
    EXPECT_EQ(supervisor->state(), OpenCodeProcess::State::stopped());
    EXPECT_FALSE(supervisor->adapter());
    EXPECT_TRUE(test::waitForNoChildren(15s).isEmpty()) << "OpenCode did not stop";
    EXPECT_FALSE(QFile::exists(env.pidFile));
}

// opencode.json broken by hand while OpenCode runs: a folder it opens next fails on it, and what
// OpenCode says quotes the whole file, the tool server's bearer token with it. What a request
// and the event stream fail with is one line of ours; nothing of the file.
TEST(RealOpenCode, ABrokenConfigurationIsToldInOneLineThatQuotesNothing)
{
    const QString binary = realOpenCode();
    if (!QFileInfo(binary).isExecutable())
        GTEST_SKIP() << "OpenCode 1.19.5 is not installed at " << binary.toStdString();
    QTemporaryDir workspace;
    const QString project = workspace.filePath(u"project"_s);
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode/opencode.json"_s;
    prepareOffline({qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode"_s, project + u"/.opencode"_s});
    test::SupervisedOpenCode running(workspace.path());
    // OpenCode starts while its configuration is still intact; the file is broken only afterwards,
    // so the failure belongs to the requests and not to the start.
    ASSERT_TRUE(running.start()) << running.supervisor->state().text().toStdString();
    const OpenCodeAdapter adapter = *running.supervisor->adapter();

    // A distinctive text to look for in the error; it stands on the same line as the syntax error,
    // where a quoted excerpt would include it.
    const QByteArray token = "0123456789abcdef0123456789abcdef";
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The second comma is what OpenCode stops at.
    const QByteArray broken = "  \"mcp\": {\"kestrel\": {\"type\": \"remote\", \"headers\": {\"Authorization\": \"Bearer "
                              + token + "\"}}},,";
    file.write("{\n" + broken + "\n  \"share\": \"manual\"\n}\n");
    file.close();
    // indexOf counts from 0 and finds the first of the two commas, so one is added for the second
    // comma and one for columns counted from 1. Here the pair begins at index 113, which makes
    // column 115. The line is 2 because only the opening brace comes before it. arg() applies to
    // the last literal alone, so a percent sign in the path does no harm.
    const QString expected = u"OpenCode can't read its configuration: "_s + config
                             + u" isn't valid JSON (line 2, column %1)."_s.arg(broken.indexOf(",,") + 2);

    const QString fresh = workspace.filePath(u"another"_s);
    QDir().mkpath(fresh);
    const auto listed = test::await(adapter.request("GET", u"/session"_s, fresh));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, AdapterError::Kind::configuration);
    EXPECT_EQ(listed.error().description(), expected);
    auto events = adapter.events(fresh);
    // The stream meets the same broken file on its own, and must end without an event and report
    // the same sentence as the request.
    EXPECT_EQ(test::await(events->next()), std::nullopt);
    ASSERT_TRUE(events->error());
    EXPECT_EQ(events->error()->description(), expected);
    EXPECT_FALSE(events->error()->description().contains(QString::fromLatin1(token)));
    events.reset();
    // The configuration folder is shared by the tests of a run, and the next OpenCode to start
    // would read the broken file.
    QFile::remove(config);
}

} // namespace
} // namespace kestrel
