#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// Remembered permission grants in a project's own agent configuration file.
namespace PermissionConfig {

// <project>/.opencode/opencode.json
QString path(const QString &projectDirectory);

// The file's top-level object with `permission` allowing each of `patterns`; every
// other key is kept. Reading and writing the file is the caller's business.
//
// OpenCode lets a project's table for a kind replace a bare action the layers below give it
// ("bash": "ask" in the user's own file), so a table holding only the grant would let every
// other command of that kind through unasked. `inherited`, the action the kind had before, is
// therefore kept as the table's "*" when the table has none.
QJsonObject allow(const QStringList &patterns, const QString &permission, QJsonObject config,
                  const std::optional<QString> &inherited = std::nullopt);

// The action to keep as the project's "*" for `kind`, from OpenCode's merged `permission`
// value: the kind's bare action, which a table would replace; the "*" of the kind's table; the
// section's where the kind has neither. Absent when no layer sets one (OpenCode's own default
// holds then), and for a table without its own "*": a table from below is merged with the
// project's, and a "*" put after its rules would override them.
std::optional<QString> inheritedAction(const QJsonValue &effective, const QString &kind);

} // namespace PermissionConfig

} // namespace kestrel
