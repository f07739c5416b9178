/*
 * Works out which lasting grants can be offered for a permission request, narrowest first. File
 * kinds get the request's folder and, where a repository root lies above it, the whole project.
 * Shell commands get the command itself and perhaps every command with the same first word, unless
 * the risk grade is high. An empty list means that no such grant is offered.
 */
#include "kit/rules/permissionscopes.h"

#include "kit/rules/gitroot.h"
#include "kit/rules/permissionrisk.h"

namespace kestrel::PermissionScopes {

namespace {

bool isFileKind(const QString &kind)
{
    for (const char *k : {"external_directory", "read", "glob", "grep", "list", "edit", "write", "patch"}) {
        if (kind == QLatin1StringView(k))
            return true;
    }
    return false;
}

// The path without its last component: "/a/b" gives "/a", "/a" gives "/", "a" gives "".
QString parentPath(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {};
    if (slash == 0)
        return QStringLiteral("/");
    return path.first(slash);
}

// "/a/b/" gives "b", and "/" gives itself rather than an empty name.
QString lastComponent(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path == u"/")
        return path;
    return path.sliced(path.lastIndexOf(u'/') + 1);
}

// The folder a file pattern points into.
QString folderOf(const QString &pattern)
{
    if (pattern.endsWith(u"/**"))
        return pattern.chopped(3);
    if (pattern.endsWith(u"/*"))
        return pattern.chopped(2);
    if (pattern.endsWith(u'/'))
        return pattern.chopped(1);
    return parentPath(pattern);
}

QList<PermissionScope> fileScopes(const QStringList &grantPatterns, const QString &first, const RepositoryRoot &rootOf)
{
    QList<PermissionScope> out{{QStringLiteral("folder"), QStringLiteral("This folder"), grantPatterns}};
    const QString folder = folderOf(first);
    // No project entry is added outside a repository or when the folder is already its root.
    const std::optional<QString> root = rootOf(folder);
    if (!root || *root == folder)
        return out;
    out.append({QStringLiteral("project"), QStringLiteral("Whole project: ") + lastComponent(*root),
                {*root + QStringLiteral("/**")}});
    return out;
}

QList<PermissionScope> commandScopes(const PermissionRequest &request, const QStringList &grantPatterns,
                                     const QString &first)
{
    // A high-risk command is never allowed for good, not even this exact one.
    if (PermissionRisk::classify(request.permission, request.patterns.value_or(QStringList())) == PermissionRisk::high)
        return {};
    QList<PermissionScope> out{{QStringLiteral("command"), QStringLiteral("This command"), grantPatterns}};
    const QStringList words = first.split(u' ', Qt::SkipEmptyParts);
    // A lone word such as "make" has no arguments to widen over, so only the exact command is
    // offered; "make test" goes on to "make *".
    if (words.isEmpty() || words.first() == first)
        return out;
    const QString &word = words.first();
    // Allowing every "sudo …" or "rm …" would be a blank cheque, whatever this one does.
    for (const QLatin1StringView risky : PermissionRisk::riskyCommands) {
        // Entries such as "rm " carry a trailing blank that a split word never has, so they are
        // trimmed before comparing.
        if (word == risky.trimmed())
            return out;
    }
    out.append({QStringLiteral("prefix"), QStringLiteral("Every ") + word + QStringLiteral(" command"),
                {word + QStringLiteral(" *")}});
    return out;
}

} // namespace

QList<PermissionScope> scopes(const PermissionRequest &request, const RepositoryRoot &rootOf)
{
    if (!request.permission || !request.patterns || request.patterns->isEmpty())
        return {};
    const QString &kind = *request.permission;
    // The grant uses the request's "always" patterns when it has some, else its own. The folder
    // and first word are still taken from the request's own first pattern.
    const QStringList &grantPatterns = request.always && !request.always->isEmpty() ? *request.always : *request.patterns;
    const QString &first = request.patterns->first();
    if (isFileKind(kind))
        return fileScopes(grantPatterns, first, rootOf);
    if (kind == u"bash")
        return commandScopes(request, grantPatterns, first);
    return {};
}

QList<PermissionScope> scopes(const PermissionRequest &request)
{
    // A lambda is needed because gitRoot's second parameter has a default, which a plain function
    // pointer would not carry.
    return scopes(request, [](const QString &folder) { return gitRoot(folder); });
}

} // namespace kestrel::PermissionScopes
