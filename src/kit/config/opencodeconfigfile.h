#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// The one reader and writer of OpenCode's opencode.json files (the global one and a
// project's own .opencode/opencode.json). Callers read the whole file as an untyped
// object, change only the keys they own, and write the whole object back.
namespace kestrel::OpenCodeConfigFile {

struct FileError {
    // unreadable: the file exists but its bytes could not be had (a folder, no permission).
    enum class Kind { invalidJSON, notAnObject, unreadable };

    Kind kind = Kind::invalidJSON;
    QString detail; // the parser's or the system's own description

    QString message() const;
    Error toError() const { return makeError(message()); }
    bool operator==(const FileError &) const = default;
};

// Files larger than this are refused rather than read into memory.
inline constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

// $XDG_CONFIG_HOME/opencode/opencode.json, else <home>/.config/opencode/opencode.json.
QString path(const QProcessEnvironment &environment, const QString &home);

// The opencode.jsonc beside the file when one exists (OpenCode loads it after the file).
QStringList jsoncSiblings(const QString &path);

// A missing file is an empty object: that is the normal first state. A file that is there
// but cannot be read is an error, so that no caller writes a near-empty object over it.
Result<QJsonObject, FileError> read(const QString &path);
Result<QJsonObject, FileError> parse(const QByteArray &bytes);

// Replaces the file atomically with the object (backing up an earlier file beside it as
// <path>.bak-kestrel, itself replaced atomically, so a failed copy never leaves no backup)
// and returns the backup's path, or nothing when there was no file.
// An existing file keeps its permission bits; a new one is readable by its owner only,
// since opencode.json often holds API keys.
Result<std::optional<QString>> write(const QJsonObject &object, const QString &path);
// The same for an object's text from serialize().
Result<std::optional<QString>> writeText(QByteArray text, const QString &path);

// A value whose text in the file's form (as serialize() gives it) is at hand already, found in
// the object under `keys`, one key a level.
struct Prebuilt {
    QStringList keys;
    QByteArray text;
};

// The file's form, in UTF-8: two-space indents, " : " between key and value, keys sorted at every
// depth, "/" and non-ASCII text unescaped, no trailing line feed. A value under the keys of a
// `prebuilt` piece is not written again: its text is put in place (a later piece for the same
// keys wins), so it must be that value's own.
Result<QByteArray> serialize(const QJsonValue &value, const QList<Prebuilt> &prebuilt = {});

inline constexpr QLatin1StringView backupSuffix{".bak-kestrel"};

} // namespace kestrel::OpenCodeConfigFile
