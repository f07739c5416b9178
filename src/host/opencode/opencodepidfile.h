#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kestrel {

// The file naming the OpenCode child of this user's Kestrel, so that a child an earlier run
// left behind (a crash, a kill) is found and stopped at the next start. Errors of writing or
// removing it are ignored: at worst an orphan is left for the user.
class OpenCodePidFile {
public:
    explicit OpenCodePidFile(QString path) : m_path(std::move(path)) {}

    const QString &path() const { return m_path; }
    void write(qint64 pid) const;
    void remove() const;
    // Kills the process the file names when it is plainly our server, then forgets the file.
    void reapOrphan() const;

    // The arguments the server runs with; with an executable named opencode… they mark a
    // process as ours.
    static const QStringList &serveArguments();
    static bool isOrphanCommandLine(const QByteArray &procCmdline);

private:
    QString m_path;
};

} // namespace kestrel
