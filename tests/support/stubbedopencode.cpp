/*
 * Runs a real OpenCode against the model stub. The constructor prepares the config folder and
 * writes the settings before it makes the supervised process, because OpenCode reads them at
 * start. start, stop and restart then go through the supervisor, and newProject makes folders
 * inside a temporary workspace.
 */
#include "support/stubbedopencode.h"

#include "support/childprocesses.h"
#include "support/fakeopencodeserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel::test {

StubbedOpenCode::StubbedOpenCode()
{
    // XDG_CONFIG_HOME must already be set, or the folder would come out as /opencode at the root.
    const QString configFolder = qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode"_s;
    m_configFile = configFolder + u"/opencode.json"_s;
    prepareOffline({configFolder});
    const QJsonObject config{
        {u"model"_s, u"stub/stub-model"_s},
        {u"small_model"_s, u"stub/stub-model"_s},
        {u"autoupdate"_s, false},
        {u"share"_s, u"disabled"_s},
        {u"permission"_s, QJsonObject{{u"bash"_s, u"ask"_s}}},
        {u"provider"_s, stub.providerConfig()},
    };
    QDir().mkpath(configFolder);
    QFile file(m_configFile);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(config).toJson());
    m_running = std::make_unique<SupervisedOpenCode>(m_workspace.path());
}

StubbedOpenCode::~StubbedOpenCode()
{
    // The process is stopped before its config file is removed.
    stop();
    // The XDG folders are shared by every test of this run.
    QFile::remove(m_configFile);
}

bool StubbedOpenCode::installed()
{
    return QFileInfo(realOpenCode()).isExecutable();
}

std::string StubbedOpenCode::skipReason()
{
    return "OpenCode 1.19.5 is not installed at " + realOpenCode().toStdString() +
           " (set KESTREL_TEST_OPENCODE, or run scripts/install-opencode.sh)";
}

bool StubbedOpenCode::start()
{
    return m_running->start();
}

void StubbedOpenCode::stop()
{
    // Lets the destructor follow an explicit stop without waiting for children again.
    if (m_running->supervisor->state().kind == OpenCodeProcess::State::Kind::stopped)
        return;
    m_running->supervisor->stop();
    waitForNoChildren(15s);
}

bool StubbedOpenCode::restart()
{
    m_running->supervisor->restart();
    // Any state other than starting ends the wait, so a launch that fails returns false without
    // using up the 90 seconds.
    FakeOpenCodeServer::waitUntil(
        [&] { return m_running->supervisor->state().kind != OpenCodeProcess::State::Kind::starting; }, 90s);
    return m_running->supervisor->state().kind == OpenCodeProcess::State::Kind::running;
}

QString StubbedOpenCode::newProject(const QString &name) const
{
    const QString folder = m_workspace.filePath(name);
    QDir().mkpath(folder);
    prepareOffline({folder + u"/.opencode"_s});
    return folder;
}

} // namespace kestrel::test
