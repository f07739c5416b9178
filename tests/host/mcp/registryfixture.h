#pragma once

#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/adaptertesting.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace kestrel::test {

// A registry over a temporary opencode.json, settings file and keychain, whose OpenCode is a
// fake that runs while `running` holds.
class RegistryFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString configPath = dir.filePath(QStringLiteral("opencode/opencode.json"));
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain keychain;
    ModelSourceStore sources;
    FakeOpenCode fake;
    bool running = true;
    std::unique_ptr<McpRegistry> registry = makeRegistry();

    std::unique_ptr<McpRegistry> makeRegistry()
    {
        auto made = std::make_unique<McpRegistry>(configPath, settings, keychain, sources);
        made->adapter = [this]() -> std::optional<OpenCodeAdapter> {
            return running ? std::optional(fake.adapter) : std::nullopt;
        };
        return made;
    }

    void writeConfig(const char *text)
    {
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("opencode"))));
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QByteArray fileBytes() const
    {
        QFile file(configPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QJsonObject fileObject() const { return QJsonDocument::fromJson(fileBytes()).object(); }
};

} // namespace kestrel::test
