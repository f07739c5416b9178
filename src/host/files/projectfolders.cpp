/*
 * Keeps a user's list of project folders as one JSON array of strings under a single settings key.
 * Nothing is cached here: reading parses the stored array afresh, and adding or removing reads the
 * list, changes it and writes it back whole. A typed path is first made absolute and tidied, then
 * checked against the disk, and only then stored. Refusals come back as an error value holding the
 * kind and the path, from which the message is built.
 */
#include "host/files/projectfolders.h"

#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/settings.h"
#include "kit/model/project.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace kestrel {

namespace {
// Paths come from clients: logged with control characters masked, and long enough to stay useful.
constexpr qsizetype pathLogLimit = 4096;

// Matches whole paths only, so "/usr" is refused while "/usr/src/app" passes. The path must
// already be cleaned, since "/etc/" would not match.
bool isSystemFolder(const QString &path)
{
    static const QStringList folders{QStringLiteral("/"),     QStringLiteral("/etc"),  QStringLiteral("/usr"),
                                     QStringLiteral("/bin"),  QStringLiteral("/sbin"), QStringLiteral("/boot"),
                                     QStringLiteral("/dev"),  QStringLiteral("/proc"), QStringLiteral("/sys"),
                                     QStringLiteral("/var"),  QStringLiteral("/root"), QStringLiteral("/opt")};
    if (folders.contains(path))
        return true;
    // /lib, /lib32, /lib64, /libx32 ...
    return path.startsWith(u"/lib") && !path.mid(1).contains(u'/');
}
} // namespace

QString ProjectFolders::FolderError::message() const
{
    switch (kind) {
    case Kind::missing:
        return Project::missingFolderText(path);
    case Kind::notAFolder:
        return path + QStringLiteral(" is a file, not a folder.");
    case Kind::homeFolder:
        return path + QStringLiteral(" is your home folder. Add the folder of one project instead.");
    case Kind::systemFolder:
        return path + QStringLiteral(" is a system folder. Add the folder of one project instead.");
    }
    return {};
}

ProjectFolders::ProjectFolders(Settings &settings, QString home) : m_settings(settings), m_home(std::move(home)) {}

ProjectFolders &ProjectFolders::shared()
{
    static ProjectFolders instance(Settings::shared(), QDir::homePath());
    return instance;
}

// All or nothing: a missing value, anything but an array, or a single entry that isn't a string
// gives an empty list.
QStringList ProjectFolders::folders() const
{
    const auto data = m_settings.data(QString(settingsKey));
    if (!data)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isArray())
        return {};
    QStringList out;
    for (const QJsonValue &value : doc.array()) {
        if (!value.isString())
            return {};
        out.append(value.toString());
    }
    return out;
}

void ProjectFolders::store(const QStringList &folders)
{
    m_settings.setData(QString(settingsKey), QJsonDocument(QJsonArray::fromStringList(folders)).toJson(QJsonDocument::Compact));
}

QString ProjectFolders::normalise(const QString &typed) const
{
    QString path = typed.trimmed();
    if (path.isEmpty())
        return path;
    // With home "/home/u", "~/a/../b" becomes "/home/u/a/../b" and is cleaned to "/home/u/b". "~x"
    // is not expanded and counts as a relative name.
    if (path == u"~" || path.startsWith(u"~/"))
        path = m_home + path.mid(1);
    // A server has no meaningful working folder, so a relative path is taken from the home folder.
    if (!QDir::isAbsolutePath(path))
        path = m_home + u'/' + path;
    return QDir::cleanPath(path);
}

Result<QString, ProjectFolders::FolderError> ProjectFolders::add(const QString &typed)
{
    const QString path = normalise(typed);
    // No folder name holds a NUL; the file calls would cut the path at it.
    if (path.isEmpty() || path.contains(QChar(u'\0')))
        return FolderError{FolderError::Kind::missing, path};
    const QFileInfo info(path);
    if (!info.exists())
        return FolderError{FolderError::Kind::missing, path};
    if (!info.isDir())
        return FolderError{FolderError::Kind::notAFolder, path};
    // Links are resolved so that a link to "/etc" or to the home folder is refused like the folder
    // itself. This follows the existence check because the canonical path of a missing file is
    // empty.
    const QString real = info.canonicalFilePath();
    if (isSystemFolder(path) || isSystemFolder(real))
        return FolderError{FolderError::Kind::systemFolder, path};
    if (path == m_home || real == QFileInfo(m_home).canonicalFilePath())
        return FolderError{FolderError::Kind::homeFolder, path};
    QStringList stored = folders();
    // Duplicates are found by the cleaned spelling, not the resolved folder. Adding one again
    // succeeds without writing.
    if (stored.contains(path))
        return path;
    stored.append(path);
    store(stored);
    qCInfo(lcFolders, "added project folder %s", qUtf8Printable(logText(path, pathLogLimit)));
    return path;
}

void ProjectFolders::remove(const QString &path)
{
    // The path is compared as given, without normalising, so it must be spelt as stored.
    QStringList stored = folders();
    stored.removeAll(path);
    store(stored);
    qCInfo(lcFolders, "removed project folder %s", qUtf8Printable(logText(path, pathLogLimit)));
}

} // namespace kestrel
