// A stand-in for the `opencode` executable, for the supervisor's tests. It takes the arguments
// Kestrel passes (serve --hostname 127.0.0.1 --port 0) and acts out the scenario named by
// KESTREL_FAKE_OPENCODE_SCENARIO:
//
//   healthy    serves a healthy v1 API; announces its address split across writes, with a
//              character split across writes before it
//   stderr     the same, announced on standard error
//   v2         answers /api/info with a version
//   unhealthy  announces its address but answers health with 503
//   silent     prints nothing and serves nothing
//   crash      prints a line and exits with status 1 at once
//   stubborn   healthy, but ignores the terminate request
//   helper     healthy, and starts a helper process of its own first, as OpenCode starts MCP
//              servers; the helper writes its pid to KESTREL_FAKE_OPENCODE_HELPER_PIDFILE and
//              does not die with its parent (it ends itself after 30 s at the latest)
//   helper-stubborn  the same, with a helper that ignores the terminate request
//
// It requires Basic authorization with OPENCODE_SERVER_PASSWORD when that is set, as the real
// server does, and answers GET /fake/launch with its arguments, the environment it was given and
// its soft limit on open descriptors.
// It dies with its parent, so a failed test leaves nothing running.
#include "support/fakeopencodeserver.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QJsonObject>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using kestrel::test::FakeOpenCodeServer;
using kestrel::test::FakeReply;

namespace {

void say(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

// The helper of the "helper" scenario: a child of the stand-in in the stand-in's process group,
// left to live on when its parent goes unless someone ends it.
void startHelper(bool stubborn)
{
    const QByteArray pidFile = qgetenv("KESTREL_FAKE_OPENCODE_HELPER_PIDFILE");
    const pid_t helper = ::fork();
    if (helper != 0)
        return;
    if (stubborn)
        std::signal(SIGTERM, SIG_IGN);
    if (FILE *file = std::fopen(pidFile.constData(), "w")) {
        std::fprintf(file, "%d", int(::getpid()));
        std::fclose(file);
    }
    for (int i = 0; i < 300; ++i)
        ::usleep(100 * 1000);
    ::_exit(0);
}

int main(int argc, char **argv)
{
    const QString scenario = qEnvironmentVariable("KESTREL_FAKE_OPENCODE_SCENARIO", u"healthy"_s);
    if (scenario.startsWith(u"helper"))
        startHelper(scenario == u"helper-stubborn");
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 3;
    QCoreApplication app(argc, argv);

    if (scenario == u"crash") {
        say(stdout, "boom\n");
        return 1;
    }
    if (scenario == u"silent")
        return app.exec();
    if (scenario == u"stubborn")
        std::signal(SIGTERM, SIG_IGN);

    FakeOpenCodeServer server;
    if (qEnvironmentVariableIsSet("OPENCODE_SERVER_PASSWORD"))
        server.setPassword(qEnvironmentVariable("OPENCODE_SERVER_PASSWORD"));
    if (scenario == u"unhealthy")
        server.route("GET", u"/global/health"_s, FakeReply::json(QJsonObject{{u"healthy"_s, false}}, 503));
    if (scenario == u"v2")
        server.route("GET", u"/api/info"_s, FakeReply::json(QJsonObject{{u"version"_s, u"2.0.0-fake"_s}}));
    server.route("GET", u"/fake/launch"_s, [](const kestrel::test::FakeRequest &) {
        QJsonObject environment;
        for (const char *name : {"PATH", "OPENCODE_PASSWORD", "OPENCODE_SERVER_PASSWORD", "OPENCODE_SERVER_USERNAME"})
            environment.insert(QLatin1StringView(name), qEnvironmentVariable(name));
        // git's, only those set.
        const QStringList all = QProcessEnvironment::systemEnvironment().keys();
        for (const QString &name : all) {
            if (name.startsWith(u"GIT_"))
                environment.insert(name, qEnvironmentVariable(name.toLocal8Bit().constData()));
        }
        rlimit descriptors{};
        getrlimit(RLIMIT_NOFILE, &descriptors);
        return FakeReply::json(QJsonObject{{u"arguments"_s, QJsonArray::fromStringList(QCoreApplication::arguments().mid(1))},
                                           {u"environment"_s, environment},
                                           {u"descriptorLimit"_s, qint64(descriptors.rlim_cur)}});
    });

    FILE *out = scenario == u"stderr" ? stderr : stdout;
    const QByteArray address = "opencode server listening on http://127.0.0.1:" + QByteArray::number(server.port()) + "\n";
    say(out, "d\xc3");
    QThread::msleep(20);
    say(out, "\xa9marrage\n");
    say(out, address.left(38));
    QThread::msleep(20);
    say(out, address.mid(38));
    return app.exec();
}
