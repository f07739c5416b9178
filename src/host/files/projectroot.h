#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrel {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd;
};

// A project's root folder held open, every path below it opened relative to that descriptor.
// A folder renamed, or swapped for a link, while a request runs cannot lead the request out of
// the project: nothing is reopened by name. Links inside the tree are followed while they stay
// beneath the root; one that leads out, or dangles, is refused.
class ProjectRoot {
public:
    enum class Refusal {
        outside, // a link leads out of the root, or dangles
        missing, // the client's own path names nothing
        system,  // `error` holds the system's code
    };
    struct Failure {
        Refusal refusal = Refusal::system;
        int error = 0;
    };
    template <class T>
    using Outcome = Result<T, Failure>;

    struct Opened {
        Fd fd;
        // Filled by walk() only: the folder that holds the entry (links followed) and the
        // entry's name there, and its path below the root as it really lies.
        Fd folder;
        QByteArray name;
        QByteArray real;
    };

    // The folder at `path`, which must be free of links (a canonical path): a link met on the
    // way, or something other than a folder at the end, fails with the system's code.
    static Result<ProjectRoot, int> hold(const QString &path);

    int fd() const { return m_fd.get(); }
    // The root's path as it was held.
    const QString &path() const { return m_path; }

    // `relative` ("/"-separated, with no "." or "..") opened with `flags` (O_CLOEXEC added),
    // a final link followed. The kernel resolves it beneath the root in one call where it can;
    // what it will not follow there (an absolute link that stays inside) goes through walk().
    Outcome<Opened> open(const QByteArray &relative, int flags) const;
    // The same, one component at a time, each opened without following a link; a link is read
    // and its target walked in turn from the folder that holds it (an absolute one from the root).
    Outcome<Opened> walk(const QByteArray &relative, int flags) const;

    // Where an open descriptor lies now, or nothing when the system cannot say.
    static QString pathOf(int fd);

    struct FileId {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileId &) const = default;
    };
    // What stands at or above `folder` that holds a ".git", going up through "..", which
    // follows the folder as it really lies, never a name; not past the file system it is on,
    // as git goes. Not valid when there is none.
    static Fd workTreeTop(int folder);
    // The repository a working copy's top uses: its ".git" folder, or the one a ".git" link or
    // file ("gitdir: …") names. Not valid when there is none to be found there.
    static Fd gitDirOf(int top);
    // Which working copy and repository a folder lies in, as they are now.
    struct Repository {
        std::optional<FileId> top;    // nothing: it lies in no working copy
        std::optional<FileId> gitDir; // nothing: none to be found where the top's ".git" points
        QString gitDirPath;           // where that repository lies, for the log and for nesting
        bool operator==(const Repository &other) const { return top == other.top && gitDir == other.gitDir; }
    };
    static Repository repositoryOf(int folder);
    // The working copy and repository the root lay in when it was held.
    const Repository &repositoryWhenHeld() const { return m_repository; }
    const std::optional<FileId> &topWhenHeld() const { return m_repository.top; }

private:
    ProjectRoot(Fd fd, QString path);

    Fd m_fd;
    QString m_path;
    Repository m_repository;
};

} // namespace kestrel
