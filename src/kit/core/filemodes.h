#pragma once

#include "kit/core/result.h"

#include <QByteArrayView>
#include <QString>

#include <chrono>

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
// the file it replaces: ".opencode.json.kestrel-Ab3dE9", hidden, with six random letters and
// digits, a name no person gives a file of their own.
inline constexpr char temporaryInfix[] = ".kestrel-";
QString temporaryName(const QString &fileName);
// Whether a file name is a temporary's: the name above, or a form earlier versions gave (without
// the leading dot; the file server's hidden one with up to thirteen lower-case base-36 digits).
bool isTemporaryName(QStringView name);
bool isTemporaryName(QByteArrayView name); // the same of a name as the system spells it

// Writes the whole file or nothing: a temporary beside it (named as above) is written,
// flushed and renamed over it. A link is followed: the file it points to is replaced. Missing
// folders are made as makeFolder does.
Status<FileError> writeFile(const QString &path, QByteArrayView bytes, unsigned mode = privateFile,
                            Existing existing = Existing::takeMode);

// Who else may have named files beside the one a clean-up looks at.
enum class Neighbours {
    kestrelOnly, // a folder only Kestrel writes: every temporary name of the file is Kestrel's
    user,        // the user's folder: a name a person might give ("opencode.json.backup") stays
};

// Removes what interrupted atomic writes of `path` left beside it: writeFile's temporaries
// (see temporaryInfix), and those of Qt's writer (the settings store's, and those earlier
// versions left): the file name, a dot and six ASCII letters. Only regular files of this user
// go; in a user's folder Qt's six letters must mix upper and lower case, as most random names
// do and few chosen ones ("opencode.json.backup") do. Returns how many were removed. The file
// name may be a wildcard pattern ("*.json") to cover a folder.
int removeStrayTemporaries(const QString &path, Neighbours neighbours = Neighbours::kestrelOnly);

// The same for a whole folder the user owns (a project's), where a save may have written any
// file at any depth: every temporary by isTemporaryName goes, when it is a regular file of this
// user untouched for `quiet` (a save under way elsewhere keeps its own). Links are not
// followed; the walk stops after `entryLimit` entries. Returns how many were removed.
int removeTemporariesUnder(const QString &folder, std::chrono::seconds quiet = std::chrono::seconds(10),
                           qsizetype entryLimit = 200000);

} // namespace kestrel::files
