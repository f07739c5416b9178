#pragma once

#include "host/files/projectgit.h"
#include "host/files/projectroot.h"
#include "kit/core/result.h"
#include "kit/model/filecontent.h"
#include "kit/model/fileentry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// A client's access to the files of one project: listing, reading and saving, every path
// confined to the project's root after symbolic links are resolved, and opened relative to
// the root held open, so that a folder swapped for a link meanwhile leads nowhere else. Plain
// blocking functions, meant for background threads; several may run at once. The one state
// they share is which file a save is writing: saves of one file take turns.
//
// Which roots a client may name at all is the caller's business (the known projects);
// these functions only keep a path inside the root they are given.
namespace ProjectFileServer {

constexpr qint64 textByteLimit = 2097152;  // text is read up to this, and served cut short beyond
constexpr qint64 binaryProbeBytes = 8000;  // a zero byte in these makes a file binary

struct Failure {
    enum class Kind {
        notAFolder,
        outside,
        missing,
        aFolder,
        conflict,
        protectedPath, // inside .git
        noText,        // a save that carries no text
        cutShort,      // a save without a version over a file too large to have been read whole
        hardLinked,    // a save would split a hard link
        readOnly,      // a save without force to a file the user may not write
        notUnicode,    // a save whose text holds a lone surrogate, which no UTF-8 file can
        unspellableName, // a name that isn't UTF-8, listed with U+FFFD, which names nothing
        notAFile,      // a FIFO, device or socket
        zeroByte,      // a path or root that holds a NUL, which no file name can
        surrogateName, // a path that holds a lone surrogate, which no file name can
        unknownRoot,   // a root that is none of the project list's
        replaced,      // a root whose path leads to another folder than the one the list recorded
        repositoryChanged, // a root that lies in another working copy, or uses another repository, than recorded
        busy,          // no room to hold the file's answer while others are on their way
        system,        // the system's own description is in `detail`
    };
    Kind kind = Kind::missing;
    QString path;
    QString detail;

    QString message() const;
    Error toError() const { return Error{message()}; }
    bool operator==(const Failure &) const = default;
};

template <class T>
using Outcome = Result<T, Failure>;

// A project's root resolved through its links and held open: what the requests of a project
// are served from until the project list changes, so that a folder above the root swapped for
// a link later leads no request elsewhere.
struct HeldRoot {
    QString real; // the root with every symbolic link resolved, when it was held
    std::shared_ptr<const ProjectRoot> held;
};

struct Resolved {
    QString relative; // "/"-separated, "" for the root
    QString root;     // the root with every symbolic link resolved
    QString target;   // likewise, inside `root`; where it lay when resolved
    // The root held open: every file below it is opened through this, never by `target`.
    std::shared_ptr<const ProjectRoot> held;
};

struct Listing {
    QString path;
    QList<FileEntry> entries;
};

struct FileIndex {
    QStringList paths;
    bool truncated = false;
};

// The root with a leading "~" expanded against `home` and "." and ".." applied as the system
// applies them; empty for a root not named from the top.
QString expandRoot(const QString &root, const QString &home);

// The root (as a client sent it) resolved through its links and held open.
Outcome<HeldRoot> holdRoot(const QString &root, const QString &home);

// Each takes the root as the client sent it, which it resolves and holds for this one call,
// or a root held already; `sent` is then the root as the client named it, for the messages
// and for absolute paths.
Outcome<Resolved> resolve(const QString &root, const QString &path, const QString &home);
Outcome<Resolved> resolve(const HeldRoot &root, const QString &sent, const QString &path, const QString &home);
Outcome<Listing> list(const QString &root, const QString &path, const QString &home, const GitTool &git);
Outcome<Listing> list(const HeldRoot &root, const QString &sent, const QString &path, const QString &home,
                      const GitTool &git);
// Each file is counted from the moment it is read: `reserve` (when given) is asked for room for
// the answer to a read of that many bytes before a byte is read, and a read it refuses fails
// as busy.
Outcome<FileContent> read(const QString &root, const QString &path, const QString &home,
                          const std::function<bool(qint64 bytes)> &reserve = {});
Outcome<FileContent> read(const HeldRoot &root, const QString &sent, const QString &path, const QString &home,
                          const std::function<bool(qint64 bytes)> &reserve = {});
// `text` absent is refused rather than taken for an empty file. With `create`, a file that is
// gone is made again in its folder (which must still be there); one that came back meanwhile
// is the other writer's, refused as a conflict.
Outcome<FileContent> save(const QString &root, const QString &path, const std::optional<QString> &text,
                          const std::optional<QString> &version, bool force, const QString &home, bool create = false);
Outcome<FileContent> save(const HeldRoot &root, const QString &sent, const QString &path,
                          const std::optional<QString> &text, const std::optional<QString> &version, bool force,
                          const QString &home, bool create = false);
// Every file path of the project, from git inside a working copy, else from a walk.
Outcome<FileIndex> fileIndex(const QString &root, const QString &home, const GitTool &git);
Outcome<FileIndex> fileIndex(const HeldRoot &root, const QString &sent, const GitTool &git);

// Text when the bytes are UTF-8 without a zero byte near the start; `whole` says whether they
// are the file's end too, else a character cut at the end is dropped.
std::optional<QString> decodeText(const QByteArray &bytes, bool whole);
// Lower-case hexadecimal SHA-256 of the bytes.
QString contentVersion(const QByteArray &bytes);

// A walk of the folder for the index when git cannot give it: no hidden entries, none of
// the dependency and build folders, at most `fileIndexLimit` paths. No link is followed.
FileIndex enumerateFiles(const ProjectRoot &root);

} // namespace ProjectFileServer

} // namespace kestrel
