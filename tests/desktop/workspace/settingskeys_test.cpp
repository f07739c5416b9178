// The window's settings keys, as the window's own storage names them, are ones the settings
// schema knows: an unknown one would be dropped from a corrupt file and called unknown.
#include "desktop/conversation/ownercheck.h"
#include "desktop/state/agentstores.h"
#include "desktop/style/motion.h"
#include "desktop/workspace/scenestorage.h"
#include "desktop/workspace/workspacewindowmodel.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

// Writes one value under every key listed here, through the same classes the window uses, and then
// reads the file back twice: as settings, for notices, and raw, for the key names as stored.
TEST(SettingsSchemaTest, TheWindowsKeysAreKnown)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    SceneStorage scene(settings, QStringLiteral("workspace"));
    scene.setString(WorkspaceWindowModel::selectionKey, QStringLiteral("session:s1"));
    scene.setBoolean(WorkspaceWindowModel::inspectorShownKey, false);
    scene.setString(WorkspaceWindowModel::inspectorTabKey, QStringLiteral("files"));
    scene.setString(WorkspaceWindowModel::inspectorWidthKey, QStringLiteral("320"));
    // One choice carries a peer's id and the other none, so both forms of such a key get into the
    // file.
    const ChoiceKey peerChoice{&settings, QStringLiteral("PEER-1")};
    peerChoice.write(ModelStore::settingsKey, QStringLiteral("m"));
    const ChoiceKey ownChoice{&settings, {}};
    ownChoice.write(AgentStore::settingsKey, QStringLiteral("a"));
    settings.setBoolean(Motion::reduceKey, false);
    settings.setBoolean(SettingOwnerCheck::key, true);
    // The file must be written before the two readers below open it.
    ASSERT_TRUE(settings.sync());

    Settings again(settings.filePath());
    EXPECT_EQ(again.notices().size(), 0) << again.notices().value(0).text.toStdString();
    const QStringList keys = [&] {
        QSettings raw(settings.filePath(), QSettings::IniFormat);
        return raw.allKeys();
    }();
    // Four scene values, two choices and two booleans make eight. A smaller number would mean that
    // two keys fell together or one was not stored, and the loop below would check less than it
    // seems to.
    EXPECT_EQ(keys.size(), 8);
    for (const QString &key : keys)
        EXPECT_NE(SettingsSchema::find(key), nullptr) << key.toStdString();
}

} // namespace
} // namespace kestrel::test
