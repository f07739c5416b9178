/*
 * Shares one running OpenCode across a suite while giving each test its own server and paired
 * phone. The suite's start records whether OpenCode came up, and SetUp turns that into a skip, a
 * failure or a wired server. The helpers then send prompts as the phone and pick permissions and
 * answers out of the events it got back.
 */
#include "support/realopencodefixture.h"

namespace kestrel::test {

void RealOpenCodeFixture::startOpenCode(const std::function<bool()> &prepare)
{
    // Leaves the pointer null and started false; SetUp makes the same check first and skips before
    // touching either.
    if (!StubbedOpenCode::installed())
        return;
    opencode = new StubbedOpenCode;
    // A prepare that returns false keeps start() from running at all.
    started = (!prepare || prepare()) && opencode->start();
}

void RealOpenCodeFixture::stopOpenCode()
{
    delete opencode;
    opencode = nullptr;
    started = false;
}

void RealOpenCodeFixture::SetUp()
{
    if (!StubbedOpenCode::installed())
        GTEST_SKIP() << StubbedOpenCode::skipReason();
    ASSERT_TRUE(started) << opencode->stateText().toStdString();
    // Captures nothing, as the pointer is static. Both fields of env are set before startServer().
    env->adapter = [] { return opencode->adapter(); };
    if (!env->turns)
        env->turns = &turns;
    startServer();
    key = pairPhone();
}

QString RealOpenCodeFixture::heldProject(const QString &name)
{
    const QString folder = opencode->newProject(name);
    hold(folder);
    return folder;
}

WireTestClient *RealOpenCodeFixture::prompt(const QString &turn, const QString &text)
{
    Wire::Request request(Wire::RequestKind::prompt);
    request.turn = turn;
    // The turn's name doubles as the folder name in the workspace the suite shares.
    request.project = heldProject(turn);
    request.text = text;
    return connect(key, QStringLiteral("Phone"), request);
}

std::optional<PermissionRequest> RealOpenCodeFixture::permissionAsked(const WireTestClient &client)
{
    for (const Wire::Event &event : client.events()) {
        if (event.is(Wire::EventKind::permission) && event.permission)
            return event.permission;
    }
    return std::nullopt;
}

std::optional<PermissionRequest> RealOpenCodeFixture::waitForPermission(const WireTestClient &client,
                                                                        std::chrono::milliseconds timeout)
{
    FakeOpenCodeServer::waitUntil(
        [&] { return permissionAsked(client) || client.phase() == WireTestClient::Phase::finished; }, timeout);
    // Looks once more, because the wait also ends on a finished client or the timeout, where there
    // may be no request.
    return permissionAsked(client);
}

QString RealOpenCodeFixture::answerText(const QList<Wire::Event> &events)
{
    QString text;
    for (const Wire::Event &event : events) {
        // Each text part replaces the one before: parts "Hel" and then "Hello" give "Hello", not
        // both joined.
        if (event.is(Wire::EventKind::part) && event.part && event.part->type == u"text" && event.part->text)
            text = *event.part->text;
    }
    return text;
}

} // namespace kestrel::test
