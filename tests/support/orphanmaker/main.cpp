// A Kestrel stand-in for the orphan tests, as a process of its own that a test can kill with
// SIGKILL:
//
//   orphan_maker supervise WORKSPACE PROJECT   runs the real OpenCode under its supervisor (pid
//                                              file in WORKSPACE), has it connect the MCP servers
//                                              of PROJECT, prints "opencode PID" and "mcp NAME
//                                              STATUS" lines, then "ready", and waits to be killed.
//   orphan_maker mcp MARKFILE                  a stdio MCP server with no tools that writes its
//                                              pid to MARKFILE; like many, it does not notice
//                                              when its client goes away.

#include "support/await.h"
#include "support/realopencode.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

using namespace kestrel;

namespace {

void say(const QByteArray &line)
{
    std::fputs(QByteArray(line + '\n').constData(), stdout);
    std::fflush(stdout);
}

int serveMcp(const QString &mark)
{
    QFile file(mark);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QByteArray::number(::getpid()));
    file.close();
    std::string line;
    while (std::getline(std::cin, line)) {
        const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (!message.contains(QStringLiteral("id")))
            continue; // a notification
        const QString method = message.value(QStringLiteral("method")).toString();
        QJsonObject result;
        if (method == QStringLiteral("initialize")) {
            const QString version = message[QStringLiteral("params")][QStringLiteral("protocolVersion")].toString(
                QStringLiteral("2024-11-05"));
            result = QJsonObject{{QStringLiteral("protocolVersion"), version},
                                 {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject{}}}},
                                 {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("orphan")},
                                                                            {QStringLiteral("version"), QStringLiteral("1")}}}};
        } else if (method == QStringLiteral("tools/list")) {
            result = QJsonObject{{QStringLiteral("tools"), QJsonArray{}}};
        }
        const QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                 {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                                 {QStringLiteral("result"), result}};
        say(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    // The client is gone; this server stays, as the ones that leak do.
    for (;;)
        ::pause();
}

int supervise(const QString &workspace, const QString &project)
{
    test::prepareOffline({qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/opencode"),
                          project + QStringLiteral("/.opencode")});
    test::SupervisedOpenCode running(workspace);
    if (!running.start()) {
        say("failed " + running.supervisor->state().text().toUtf8());
        return 1;
    }
    say("opencode " + QByteArray::number(running.supervisor->childPid()));
    const auto servers = test::await(running.supervisor->adapter()->mcpServers(project));
    if (!servers) {
        say("failed " + servers.error().description().toUtf8());
        return 1;
    }
    for (auto it = servers->cbegin(); it != servers->cend(); ++it)
        say("mcp " + it.key().toUtf8() + ' ' + it->status.toUtf8());
    say("ready");
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QStringLiteral("mcp"))
        return serveMcp(arguments[2]);
    if (arguments.size() == 4 && arguments[1] == QStringLiteral("supervise"))
        return supervise(arguments[2], arguments[3]);
    std::fputs("usage: orphan_maker supervise WORKSPACE PROJECT | mcp MARKFILE\n", stderr);
    return 2;
}
