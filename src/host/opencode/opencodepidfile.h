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
// of its own), the child's start time (clock ticks since boot), the boot's id and the mark: a
// random value put in the child's environment, which whatever it starts inherits. After a
// SIGKILL of Kestrel the child goes too (its parent-death signal), but what it started lives
// on, in its group or in a session of its own (a server that daemonizes leaves the group). Ids
// are reused, so neither the group's id nor start times tell our processes from another's:
// every process of this user whose environment carries the mark is signalled, and no other.
// A file without a mark (an earlier version's) is too weak to act on.
class OpenCodePidFile {
public:
    // A process as /proc tells it.
    struct Member {
        qint64 pid = 0;
        qint64 group = 0;
        quint64 started = 0; // clock ticks since boot
        QByteArray mark;     // the value of markVariable in its environment, if readable
        bool operator==(const Member &) const = default;
    };
    // What the file holds.
    struct Record {
        qint64 pid = 0;
        std::optional<quint64> started; // absent in a file an earlier version wrote
        QByteArray boot;
        QByteArray mark; // empty in a file an earlier version wrote
        bool operator==(const Record &) const = default;
    };

    explicit OpenCodePidFile(QString path) : m_path(std::move(path)) {}

    const QString &path() const { return m_path; }
    // The environment variable that carries the mark to the child and all it starts.
    static constexpr QLatin1StringView markVariable{"KESTREL_OPENCODE_MARK"};
    // A fresh mark: 128 random bits in hex.
    static QByteArray newMark();

    // Records the child, its start time, this boot and the child's mark.
    void write(qint64 pid, const QByteArray &mark) const;
    void remove() const;
    // Ends what the file names, when it is plainly what our server left behind: this user's
    // processes that carry the recorded mark, in the recorded group or not. Then forgets the
    // file. Those that outlive `grace` after the request to end are killed.
    void reapOrphan(std::chrono::milliseconds grace = std::chrono::seconds(2)) const;

    // Sends `signal` to each of this user's processes that carry `mark` (each held by a pidfd
    // before its environment is read); how many it reached.
    static int signalMarked(const QByteArray &mark, int signal);
    // Whether any of this user's processes still carries `mark`.
    static bool anyMarked(const QByteArray &mark);

    // The arguments the server runs with.
    static const QStringList &serveArguments();

    static std::optional<Record> parse(const QByteArray &text);
    static QByteArray format(const Record &record);
    // Which of the living processes are ours to end: those that carry the recorded mark,
    // whatever their group. None for a file without a mark.
    static QList<qint64> ours(const Record &record, const QList<Member> &members);

    // /proc's view of one process; nothing once it is gone.
    static std::optional<Member> member(qint64 pid);
    // The living processes of this user.
    static QList<Member> userProcesses();
    // This boot's id, empty when the system does not tell.
    static QByteArray bootId();

private:
    QString m_path;
};

} // namespace kestrel
