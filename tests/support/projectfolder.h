#pragma once

#include <QDir>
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

} // namespace kestrel::test
