/*
 * Runs a real OpenCode against a stub model server, for tests that need the actual program without
 * a network model. The constructor writes a configuration that points at the stub and prepares the
 * supervised process; start() launches it, and stop() or the destructor ends it. The configuration
 * sits in a folder shared by the whole run, so it is removed again at the end.
 */
#include "stubbedopencode.h"

#include "support/childprocesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel::test {

StubbedOpenCode::StubbedOpenCode()
{
    // XDG_CONFIG_HOME has to be set before this runs: unset, it reads as empty and the path
    // becomes /opencode at the root.
    const QString configFolder = qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode"_s;
    m_configFile = configFolder + u"/opencode.json"_s;
    prepareOffline({configFolder});
    // OpenCode bundles the OpenAI-compatible provider package, so naming it loads nothing.
    const QJsonObject model{{u"name"_s, u"Stub Model"_s}, {u"tool_call"_s, true},
                            {u"limit"_s, QJsonObject{{u"context"_s, 32000}, {u"output"_s, 4000}}}};
    // The model reference is made of the two keys below, provider "stub" and model "stub-model",
    // so they must change together. Asking for bash gives tests a permission request to answer.
    const QJsonObject config{
        {u"model"_s, u"stub/stub-model"_s},
        {u"small_model"_s, u"stub/stub-model"_s},
        {u"autoupdate"_s, false},
        {u"share"_s, u"disabled"_s},
        {u"permission"_s, QJsonObject{{u"bash"_s, u"ask"_s}}},
        {u"provider"_s,
         QJsonObject{{u"stub"_s, QJsonObject{{u"npm"_s, u"@ai-sdk/openai-compatible"_s},
                                             {u"name"_s, u"Stub"_s},
                                             {u"options"_s, QJsonObject{{u"baseURL"_s, stub.baseUrl()},
                                                                        {u"apiKey"_s, u"stub"_s}}},
                                             {u"models"_s, QJsonObject{{u"stub-model"_s, model}}}}}}},
    };
    // Opening a file for writing doesn't create its folders, so the folder has to exist first.
    QDir().mkpath(configFolder);
    QFile file(m_configFile);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(config).toJson());
    m_running = std::make_unique<SupervisedOpenCode>(m_workspace.path());
}

StubbedOpenCode::~StubbedOpenCode()
{
    // The process ends before its configuration is removed.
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
    // Makes a second call harmless, which the destructor relies on after a test has stopped the
    // process itself.
    if (m_running->supervisor->state().kind == OpenCodeProcess::State::Kind::stopped)
        return;
    m_running->supervisor->stop();
    waitForNoChildren(15s);
}

QString StubbedOpenCode::newProject(const QString &name) const
{
    const QString folder = m_workspace.filePath(name);
    QDir().mkpath(folder);
    // The project's own .opencode folder is prepared too, as the constructor did for the shared
    // one.
    prepareOffline({folder + u"/.opencode"_s});
    return folder;
}

} // namespace kestrel::test
