// The settings schema against the kit's own readers of its keys: a key missing from it would be
// dropped from a corrupt file and called unknown, and a fallback that differs from its reader's
// would make the log name one value while another is used.
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/pairing.h"
#include "kit/punch/punchlistener.h"
#include "kit/punch/reflexiveprobe.h"
#include "kit/wire/constants.h"
#include "kit/wire/serverport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

TEST(SettingsSchemaTest, TheKitsKeysAreKnownWithTheirReadersFallbacks)
{
    const QStringList names{
        QString(Wire::serverPortKey), QString(FolderCloudDatabase::folderKey),
        QString(FolderCloudDatabase::accountStatusKey), QString(ReflexiveProbe::serversKey),
        QStringLiteral("PunchCandidateAddresses"), QString(PunchListener::portKey), QString(Pairing::deviceIdKey),
        QString(Pairing::pairedPeersKey), QString(Pairing::pairedPeersKey) + QStringLiteral(".unreadable-2"),
        QString(Pairing::pairedDeviceKey), QString(Pairing::hasEverPairedKey)};
    for (const QString &name : names)
        EXPECT_NE(SettingsSchema::find(name), nullptr) << name.toStdString();

    const SettingsSchema::Key *port = SettingsSchema::find(QString(Wire::serverPortKey));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(QString(port->fallback), QString::number(Wire::port));
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    settings.setString(QString(Wire::serverPortKey), QStringLiteral("not a number"));
    // The reader goes by the same.
    EXPECT_EQ(Wire::configuredPort(settings), Wire::port);
}

} // namespace
} // namespace kestrel::test
