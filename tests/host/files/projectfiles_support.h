#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {

// Runs git in `folder` as a user would (a fixed identity, no global configuration); fails the
// test when git does, unless told the failure is expected (a merge that conflicts).
inline QByteArray runGit(const QStringList &arguments, const QString &folder, bool mayFail = false)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GIT_CONFIG_GLOBAL"), QStringLiteral("/dev/null"));
    environment.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("git"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                              QStringLiteral("user.email=test@example.invalid"), QStringLiteral("-c"),
                              QStringLiteral("init.defaultBranch=main"), QStringLiteral("-c"),
                              QStringLiteral("commit.gpgsign=false")}
                      + arguments);
    process.waitForFinished(60000);
    if (!mayFail) {
        EXPECT_EQ(process.exitCode(), 0) << arguments.join(u' ').toStdString() << ": "
                                         << process.readAllStandardError().toStdString();
    }
    return process.readAllStandardOutput();
}

// A project folder in a temporary directory, with helpers to fill it and to run git in it
// as a user would (a fixed identity, no global configuration).
class ProjectFolder {
public:
    QTemporaryDir dir;
    QString root = dir.filePath(QStringLiteral("project"));

    ProjectFolder() { QDir().mkpath(root); }

    QString at(const QString &relative) const { return root + u'/' + relative; }

    void write(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = at(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }

    QByteArray contents(const QString &relative) const
    {
        QFile file(at(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Runs git in `folder` (the root when empty), as runGit does.
    QByteArray git(const QStringList &arguments, const QString &folder = QString(), bool mayFail = false) const
    {
        return runGit(arguments, folder.isEmpty() ? root : folder, mayFail);
    }
};

} // namespace kestrel::test
