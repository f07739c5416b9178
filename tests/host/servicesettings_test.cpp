// The kit's settings schema against the host's services that keep keys (the kit's own keys are
// tried in the kit's tests): a key missing from it would be dropped from a corrupt file and
// called unknown, and a fallback that differs from its reader's would make the log name one
// value while another is used.
#include "host/files/projectfolders.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodeprocess.h"
#include "host/schedule/scheduler.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/wire/constants.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

TEST(SettingsSchemaTest, TheHostServicesKeysAreKnownWithTheirReadersFallbacks)
{
    const QStringList names{
        QString(McpRegistry::toolServerPortKey), QString(RemoteServer::requestBudgetKey),
        QString(OpenCodeProcess::binaryKey), QString(ModelSourceStore::sourcesKey),
        QString(ModelSourceStore::autoCheckKey), QString(ModelSourceStore::lastCheckKey),
        QString(ModelSourceStore::unreadableKey) + QStringLiteral(".17"), Scheduler::storageKey, Scheduler::unreadableKey,
        QString(McpRegistry::defaultsKey), QString(McpRegistry::legacyTokenKey), QString(ProjectFolders::settingsKey)};
    for (const QString &name : names)
        EXPECT_NE(SettingsSchema::find(name), nullptr) << name.toStdString();

    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    const struct {
        QLatin1StringView key;
        qint64 fallback;
    } fallbacks[] = {
        {McpRegistry::toolServerPortKey, McpRegistry::defaultToolServerPort},
        {RemoteServer::requestBudgetKey, Wire::defaultRequestBudget / (1024 * 1024)},
    };
    for (const auto &f : fallbacks) {
        SCOPED_TRACE(f.key.data());
        const SettingsSchema::Key *key = SettingsSchema::find(QString(f.key));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(QString(key->fallback), QString::number(f.fallback));
        settings.setString(QString(f.key), QStringLiteral("not a number"));
    }
    // The readers go by the same.
    EXPECT_EQ(RemoteServer::configuredRequestBudget(settings), Wire::defaultRequestBudget);
}

} // namespace
} // namespace kestrel::test
