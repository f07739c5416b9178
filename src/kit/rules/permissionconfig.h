#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kestrel {

// Remembered permission grants in a project's own agent configuration file.
namespace PermissionConfig {

// <project>/.opencode/opencode.json
QString path(const QString &projectDirectory);

// The file's top-level object with `permission` allowing each of `patterns`; every
// other key is kept. Reading and writing the file is the caller's business.
QJsonObject allow(const QStringList &patterns, const QString &permission, QJsonObject config);

} // namespace PermissionConfig

} // namespace kestrel
