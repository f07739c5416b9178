#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

namespace kestrel::test {

// A project folder that exists, in the test's own home: turns refuse a folder that is missing.
inline const QString &existingProject()
{
    static const QString folder = [] {
        const QString path = QDir::homePath() + QStringLiteral("/proj");
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}

// A repository with one commit (a README), so OpenCode files the project under its own id and
// its working tree has something to compare with.
inline bool makeRepository(const QString &folder)
{
    QDir().mkpath(folder);
    QFile readme(folder + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::WriteOnly))
        return false;
    readme.write("# project\n");
    readme.close();
    const QStringList steps[] = {
        {QStringLiteral("init"), QStringLiteral("-q")},
        {QStringLiteral("add"), QStringLiteral(".")},
        {QStringLiteral("-c"), QStringLiteral("user.email=k@example.invalid"), QStringLiteral("-c"),
         QStringLiteral("user.name=k"), QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("init")}};
    for (const QStringList &args : steps) {
        QProcess git;
        git.setWorkingDirectory(folder);
        git.start(QStringLiteral("git"), args);
        if (!git.waitForFinished(30000) || git.exitCode() != 0)
            return false;
    }
    return true;
}

} // namespace kestrel::test
