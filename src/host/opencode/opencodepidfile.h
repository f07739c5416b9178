#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kestrel {

// The file naming the OpenCode child of this user's Kestrel, so that a child an earlier run
// left behind (a crash, a kill), and what it started, are found and stopped at the next
// start. Errors of writing or removing it are ignored: at worst an orphan is left for the user.
//
// It holds the child's process id, which is also its process group's (the child leads a group
// of its own), then the child's start time (clock ticks since boot) and the boot's id. After a
// SIGKILL of Kestrel the child goes too (its parent-death signal), but what it started lives
// on in its group: the group is reaped by its id whether its leader lives or not, once its
// members' start times show it is the group the child made and not one that took over the id.
class OpenCodePidFile {
public:
    // A process as /proc tells it.
    struct Member {
        qint64 pid = 0;
        qint64 group = 0;
        quint64 started = 0; // clock ticks since boot
        bool operator==(const Member &) const = default;
    };
    // What the file holds.
    struct Record {
        qint64 pid = 0;
        std::optional<quint64> started; // absent in a file an earlier version wrote
        QByteArray boot;
        bool operator==(const Record &) const = default;
    };

    explicit OpenCodePidFile(QString path) : m_path(std::move(path)) {}

    const QString &path() const { return m_path; }
    // Records the child, its start time and this boot, as /proc tells them now.
    void write(qint64 pid) const;
    void remove() const;
    // Ends the group the file names when it is plainly what our server left behind (a file of
    // an earlier version: the process, when it is plainly our server), then forgets the file.
    // Those that outlive `grace` after the request to end are killed.
    void reapOrphan(std::chrono::milliseconds grace = std::chrono::seconds(2)) const;

    // The arguments the server runs with; with an executable named opencode… they mark a
    // process as ours.
    static const QStringList &serveArguments();
    static bool isOrphanCommandLine(const QByteArray &procCmdline);

    static std::optional<Record> parse(const QByteArray &text);
    static QByteArray format(const Record &record);
    // Whether the living members of the recorded group are the ones our child left: the child
    // itself if it still lives (the very process: started when recorded), else only processes
    // started since it was. A group whose id was taken over after ours died out was begun by a
    // process with the child's id and a later start, and holds nothing older than that.
    static bool isOurGroup(const Record &record, const QList<Member> &members);

    // /proc's view of one process; nothing once it is gone.
    static std::optional<Member> member(qint64 pid);
    // The living members of a process group.
    static QList<Member> groupMembers(qint64 group);
    // This boot's id, empty when the system does not tell.
    static QByteArray bootId();

private:
    QString m_path;
};

} // namespace kestrel
