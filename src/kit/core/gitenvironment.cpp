/*
 * Strips from a process environment the variables by which git would be pointed at a particular
 * repository or configuration, so that a git started with the result finds its repository from its
 * working folder.
 */
#include "kit/core/gitenvironment.h"

#include <QStringList>

namespace kestrel::GitEnvironment {

bool locatesRepository(QStringView name)
{
    // git's own list of them (`git rev-parse --local-env-vars`), and the namespace and the
    // numbered configuration those imply.
    static constexpr QStringView exact[] = {
        u"GIT_ALTERNATE_OBJECT_DIRECTORIES", u"GIT_CONFIG", u"GIT_CONFIG_PARAMETERS", u"GIT_CONFIG_COUNT",
        u"GIT_OBJECT_DIRECTORY", u"GIT_DIR", u"GIT_WORK_TREE", u"GIT_IMPLICIT_WORK_TREE", u"GIT_GRAFT_FILE",
        u"GIT_INDEX_FILE", u"GIT_NO_REPLACE_OBJECTS", u"GIT_REPLACE_REF_BASE", u"GIT_PREFIX",
        u"GIT_INTERNAL_SUPER_PREFIX", u"GIT_SHALLOW_FILE", u"GIT_COMMON_DIR", u"GIT_NAMESPACE",
        u"GIT_DISCOVERY_ACROSS_FILESYSTEM",
    };
    for (QStringView known : exact) {
        if (name == known)
            return true;
    }
    // These names end in a number, as in GIT_CONFIG_KEY_0, so they are matched by prefix.
    return name.startsWith(u"GIT_CONFIG_KEY_") || name.startsWith(u"GIT_CONFIG_VALUE_");
}

QProcessEnvironment withoutRepositoryVariables(QProcessEnvironment environment)
{
    // The keys are a list of their own, so removing entries does not disturb the loop.
    const QStringList keys = environment.keys();
    for (const QString &key : keys) {
        if (locatesRepository(key))
            environment.remove(key);
    }
    return environment;
}

} // namespace kestrel::GitEnvironment
