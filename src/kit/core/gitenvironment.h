#pragma once

#include <QProcessEnvironment>
#include <QStringView>

namespace kestrel::GitEnvironment {

// Whether a variable of git's tells it which repository, work tree, index or objects to use,
// or sets its configuration from outside: inherited by a child that runs git in a project, it
// would point that git at another repository than the project's, or run what another one
// configures.
bool locatesRepository(QStringView name);

// The environment without those variables; the rest of git's (its ssh command, its author)
// stays.
QProcessEnvironment withoutRepositoryVariables(QProcessEnvironment environment);

} // namespace kestrel::GitEnvironment
