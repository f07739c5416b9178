#include "kit/config/mcpconfigedit.h"

#include <QJsonArray>

namespace kestrel::McpConfigEdit {
namespace {

bool isPrefixCharacter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_'
        || c == U'-';
}

QJsonObject stringMap(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

QString toolPrefix(const QString &name)
{
    QString prefix;
    prefix.reserve(name.size());
    // By scalar, not UTF-16 unit: a character outside the BMP is one "_", not two.
    for (const char32_t c : name.toUcs4())
        prefix += isPrefixCharacter(c) ? QChar(char16_t(c)) : QChar(u'_');
    return prefix;
}

QJsonObject configEntry(const McpServerConfig &config, const std::optional<QJsonObject> &existing)
{
    static const QLatin1StringView managed[] = {
        QLatin1StringView("type"),    QLatin1StringView("command"), QLatin1StringView("cwd"),
        QLatin1StringView("environment"), QLatin1StringView("url"), QLatin1StringView("headers"),
        QLatin1StringView("timeout"), QLatin1StringView("enabled"),
    };
    QJsonObject entry = existing.value_or(QJsonObject());
    for (const auto key : managed)
        entry.remove(key);

    entry.insert(QLatin1StringView("type"), config.type);
    if (config.isLocal()) {
        if (config.command && !config.command->isEmpty())
            entry.insert(QLatin1StringView("command"), QJsonArray::fromStringList(*config.command));
        if (config.cwd && !config.cwd->isEmpty())
            entry.insert(QLatin1StringView("cwd"), *config.cwd);
        if (config.environment && !config.environment->isEmpty())
            entry.insert(QLatin1StringView("environment"), stringMap(*config.environment));
        entry.remove(QLatin1StringView("oauth"));
    } else {
        if (config.url)
            entry.insert(QLatin1StringView("url"), *config.url);
        if (config.headers && !config.headers->isEmpty())
            entry.insert(QLatin1StringView("headers"), stringMap(*config.headers));
        if (config.oauthDisabled.value_or(false)) {
            entry.insert(QLatin1StringView("oauth"), false);
        } else if (existing && existing->value(QLatin1StringView("oauth")) == QJsonValue(false)) {
            // Only our own "off" is taken back; OAuth settings the user wrote stay.
            entry.remove(QLatin1StringView("oauth"));
        }
    }
    if (config.timeout && *config.timeout > 0)
        entry.insert(QLatin1StringView("timeout"), *config.timeout);
    if (config.enabled == false)
        entry.insert(QLatin1StringView("enabled"), false);
    return entry;
}

} // namespace kestrel::McpConfigEdit
