/*
 * Prepares and runs a real OpenCode binary for tests: finds it, sets up the environment and
 * configuration folders so that it stays offline, and drives it through its supervisor. The
 * offline setup changes this process's environment, which a child inherits at launch, so it has to
 * come before start().
 */
#include "support/realopencode.h"

#include "support/fakeopencodeserver.h"

#include <QDir>
#include <QFile>

namespace kestrel::test {

QString realOpenCode()
{
    const QString configured = qEnvironmentVariable("KESTREL_TEST_OPENCODE");
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral(QT_TESTCASE_SOURCEDIR "/../.tools/node_modules/opencode-linux-x64/bin/opencode");
}

void prepareOffline(const QStringList &configFolders)
{
    for (const char *name : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE",
                             "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"})
        qputenv(name, "1");
    for (const QString &folder : configFolders) {
        QDir().mkpath(folder + QStringLiteral("/node_modules"));
        QFile lock(folder + QStringLiteral("/package-lock.json"));
        if (lock.open(QIODevice::WriteOnly))
            lock.write(R"({"name":"opencode-config","lockfileVersion":3,"requires":true,)"
                       R"("packages":{"":{"dependencies":{"@opencode-ai/plugin":"1.19.5"}}}})");
    }
}

SupervisedOpenCode::SupervisedOpenCode(const QString &workspace)
    : settings(workspace + QStringLiteral("/settings.ini"))
{
    // Set before the supervisor is made from env, which carries a pointer to these settings; they
    // are declared ahead of the supervisor and so outlive it.
    settings.setString(QStringLiteral("OpenCodeBinary"), realOpenCode());
    env.settings = &settings;
    env.pidFile = workspace + QStringLiteral("/opencode.pid");
    env.searchList = QStringList{};
    supervisor = std::make_unique<OpenCodeProcess>(env);
}

bool SupervisedOpenCode::start(std::chrono::milliseconds timeout)
{
    supervisor->launch();
    // Leaving the starting state ends the wait, failure included; after a timeout the state is
    // still starting, and the result is false.
    FakeOpenCodeServer::waitUntil(
        [&] { return supervisor->state().kind != OpenCodeProcess::State::Kind::starting; }, timeout);
    return supervisor->state().kind == OpenCodeProcess::State::Kind::running;
}

} // namespace kestrel::test
