#pragma once

#include "kit/core/result.h"

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <ctime>
#include <optional>

namespace kestrel::files {

// Folders and files Kestrel makes get the mode it asks for, whatever the umask: its own
// state is the owner's alone. A folder or file the user made keeps the mode they gave it.
inline constexpr unsigned privateFolder = 0700;
inline constexpr unsigned privateFile = 0600;

// Why a folder or file could not be made: the errno value and the words for the user.
struct FileError {
    int code = 0;
    QString message;

    bool operator==(const FileError &) const = default;
};

// Makes the folder and every missing folder above it, each with exactly `mode`. Folders that
// are already there are left as they are.
Status<FileError> makeFolder(const QString &path, unsigned mode = privateFolder);

// The same for a folder that is Kestrel's own: when it is already there, is this user's and
// is more open than `mode`, it is closed again. Never for a folder the user chose.
Status<FileError> makeOwnFolder(const QString &path, unsigned mode = privateFolder);

enum class Existing {
    takeMode, // the file gets `mode` even when it is already there
    keepMode, // a file already there keeps its own bits (one the user may have set)
};

// Every atomic write of Kestrel's, whoever makes it, names its temporary the same way, beside
// the file it replaces: ".opencode.json.kestrel-Ab3dE9xQ", hidden, with six random letters and
// digits and two more that check them against the file's name, so a name a person gives a file
// of their own is never taken for one (".notes.kestrel-backup" is not: the check fails).
inline constexpr char temporaryInfix[] = ".kestrel-";
QString temporaryName(const QString &fileName);
// Whether a file name is exactly that of a temporary a write of this version made. The one rule
// every listing, index and clean-up goes by.
bool isTemporaryName(QStringView name);
bool isTemporaryName(QByteArrayView name); // the same of a name as the system spells it

// Writes the whole file or nothing: a temporary beside it (named as above) is written,
// flushed and renamed over it. A link is followed: the file it points to is replaced. Missing
// folders are made as makeFolder does.
Status<FileError> writeFile(const QString &path, QByteArrayView bytes, unsigned mode = privateFile,
                            Existing existing = Existing::takeMode);

// Who else may have named files beside the one a clean-up looks at.
enum class Neighbours {
    kestrelOnly, // a folder only Kestrel writes: what earlier versions and Qt's writer left goes too
    user,        // the user's folder: only a temporary by isTemporaryName goes
};

// What one clean-up of a folder takes. Only regular files of this user ever go; links and
// folders under such a name are nothing a writer left.
struct Sweep {
    // The file names (a wildcard pattern, "*.json") whose temporaries go; empty: every file's.
    QByteArray of;
    // Also the names earlier versions gave (the same without the check, or without the dot) and
    // Qt's writer's (the file name, a dot and six ASCII letters). Only where no person names files.
    bool earlierForms = false;
    // Only a temporary last written before then (a save under way keeps its own); none: any.
    std::optional<std::time_t> writtenBefore;
};

// Removes what interrupted writes left in the folder open at `folder`; stops after `entryLimit`
// entries, counting into `seen` when given. Returns how many were removed.
int sweepTemporaries(int folder, const Sweep &sweep, qsizetype entryLimit = 200000, qsizetype *seen = nullptr);

// The same for `path` and its neighbours: its file name may be a wildcard pattern ("*.json")
// to cover a folder.
int removeStrayTemporaries(const QString &path, Neighbours neighbours = Neighbours::kestrelOnly);

// The same for a whole folder the user owns (a project's), where a save may have written any
// file at any depth: temporaries untouched for `quiet`. Links are not followed; the walk stops
// after `entryLimit` entries.
int removeTemporariesUnder(const QString &folder, std::chrono::seconds quiet = std::chrono::seconds(10),
                           qsizetype entryLimit = 200000);

} // namespace kestrel::files
