#pragma once

#include "host/opencode/opencodeadapter.h"
#include "support/modelstub.h"
#include "support/realopencode.h"

#include <QTemporaryDir>

#include <memory>

namespace kestrel::test {

// The pinned OpenCode under its supervisor with the model stub as its only provider and default
// model, offline, and bash set to ask before it runs. Its start takes seconds, so a suite makes
// one and shares it.
class StubbedOpenCode {
public:
    StubbedOpenCode();
    ~StubbedOpenCode();

    // False when the binary is not installed (the suite skips); see `skipReason`.
    static bool installed();
    static std::string skipReason();

    // Launches and waits for the server; true when it runs.
    bool start();
    // Stops it and waits for the child to go.
    void stop();
    // Stops it and launches it again, as the app's restart hook does; true when it runs again.
    bool restart();
    // The global opencode.json it reads at start.
    QString configFile() const { return m_configFile; }

    std::optional<OpenCodeAdapter> adapter() const { return m_running->supervisor->adapter(); }
    QString stateText() const { return m_running->supervisor->state().text(); }
    // A folder of its own per test, so sessions and permissions of one never reach another.
    QString newProject(const QString &name) const;

    ModelStub stub;

private:
    QTemporaryDir m_workspace;
    QString m_configFile;
    std::unique_ptr<SupervisedOpenCode> m_running;
};

} // namespace kestrel::test
