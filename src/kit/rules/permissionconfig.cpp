#include "kit/rules/permissionconfig.h"

namespace kestrel::PermissionConfig {

namespace {

// OpenCode accepts a bare action in place of a pattern table; it means "every pattern".
QJsonObject asPatternTable(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject();
    if (value.isString())
        return QJsonObject{{QStringLiteral("*"), value}};
    return {};
}

} // namespace

QString path(const QString &projectDirectory)
{
    QString folder = projectDirectory;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    if (!folder.isEmpty() && !folder.endsWith(u'/'))
        folder += u'/';
    return folder + QStringLiteral(".opencode/opencode.json");
}

QJsonObject allow(const QStringList &patterns, const QString &permission, QJsonObject config,
                  const std::optional<QString> &inherited)
{
    const QString sectionKey = QStringLiteral("permission");
    const QString every = QStringLiteral("*");
    QJsonObject section = asPatternTable(config.value(sectionKey));
    QJsonObject entry = asPatternTable(section.value(permission));
    if (inherited && !entry.contains(every))
        entry.insert(every, *inherited);
    for (const QString &pattern : patterns)
        entry.insert(pattern, QStringLiteral("allow"));
    section.insert(permission, entry);
    config.insert(sectionKey, section);
    return config;
}

std::optional<QString> inheritedAction(const QJsonValue &effective, const QString &kind)
{
    const QString every = QStringLiteral("*");
    const auto action = [&](const QJsonValue &value) -> std::optional<QString> {
        const QJsonValue found = value.isObject() ? value.toObject().value(every) : value;
        return found.isString() ? std::optional<QString>(found.toString()) : std::nullopt;
    };
    if (!effective.isObject())
        return action(effective);
    const QJsonValue own = effective.toObject().value(kind);
    // A table from below is merged with the project's, its rules kept where they stand; a "*"
    // the project's table brought would land after them and, the last match winning, override
    // them ("rm *": "deny" would ask). Only its own "*" is the same rule again.
    if (own.isObject())
        return action(own);
    if (auto bare = action(own))
        return bare;
    return action(effective);
}

} // namespace kestrel::PermissionConfig
