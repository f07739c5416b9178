#pragma once

#include "kit/model/permissionrequest.h"
#include "kit/model/permissionscope.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace kestrel {

// The choices offered for allowing a request "always": this folder or the whole
// repository for file kinds, this command or every command of its program for shell
// commands, nothing for anything else or for a high-risk command.
namespace PermissionScopes {

// The repository root that holds a folder, if any.
using RepositoryRoot = std::function<std::optional<QString>(const QString &folder)>;

QList<PermissionScope> scopes(const PermissionRequest &request, const RepositoryRoot &rootOf);
// The same, looking for repositories on disk.
QList<PermissionScope> scopes(const PermissionRequest &request);

} // namespace PermissionScopes

} // namespace kestrel
