#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringView>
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
// and returns the backup's path, or nothing when there was no file. The permission tables keep
// the order the earlier file gave them (see serialize()).
// An existing file keeps its permission bits; a new one is readable by its owner only,
// since opencode.json often holds API keys.
Result<std::optional<QString>> write(const QJsonObject &object, const QString &path);
// The same for an object's text from serialize().
Result<std::optional<QString>> writeText(QByteArray text, const QString &path);

// Where a file's text gives objects an order that OpenCode reads: the tables at and below each
// "permission" key, whose rules it tries in the file's order, the last that matches winning
// ("git*": "allow" before "git push*": "deny"). Their keys as the text has them, by the path of
// keys leading to each, read by the rules parse() reads the file by; no order for text that is
// no JSON object, and nothing when text parse() takes still gives none (no rewrite may then
// put its rules in another order).
using KeyOrder = QHash<QStringList, QStringList>;
std::optional<KeyOrder> permissionOrder(QByteArrayView text);
// The same of the file at `path`, with the error a write refuses with; no order when there is
// no file, or it cannot be read.
Result<KeyOrder> permissionOrderOf(const QString &path);
inline QString unreadableOrderText(const QString &path)
{
    return QStringLiteral("Couldn't read the order of the permission rules in %1, which OpenCode tries in "
                          "that order, so it was left as it is. Check the file for unusual characters.")
        .arg(path);
}

// A value whose text in the file's form is at hand already, found in the object under `keys`,
// one key a level. The text was written at `depth` (serialize() writes at 0) and is deepened to
// where it is placed.
struct Prebuilt {
    QStringList keys;
    QByteArray text;
    int depth = 0;
};

// The file's form written into one growing UTF-8 buffer. Besides whole values, an object can be
// written member by member, for a caller that holds the members apart rather than as one
// object; such members must come in the file's order (keys ascending by code unit).
class TextWriter {
public:
    // `depth` is where the text will be placed; pieces are taken as serialize() describes.
    explicit TextWriter(int depth = 0, const QList<Prebuilt> &prebuilt = {}, const KeyOrder &order = {});
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;

    // False when a number cannot be written (JSON has no infinity or NaN).
    bool value(const QJsonValue &value);

    void openObject();
    void member(QStringView key);
    void member(QLatin1StringView key);
    void closeObject();
    void integer(qint64 value);
    void boolean(bool value);
    void string(QStringView text);
    void string(QLatin1StringView text);
    void strings(const QStringList &list); // an array of them

    QByteArray take();

private:
    char *room(qsizetype bytes);
    void append(QByteArrayView text);
    void indent(int depth);
    void beginMember();
    static char *escape(char *out, char16_t u);
    bool value(const QJsonValue &value, int depth);
    bool number(const QJsonValue &value);
    bool array(const QJsonArray &array, int depth);
    bool object(const QJsonObject &object, int depth);
    const Prebuilt *prebuiltAt() const;
    QStringList keysOf(const QJsonObject &object) const;
    void splice(QByteArrayView text, int deeper);

    QList<Prebuilt> m_prebuilt;
    int m_prebuiltDepth = 0;
    KeyOrder m_order;
    int m_pathDepth = 0; // how deep the path of keys is followed, for the pieces and the order
    QStringList m_path;
    QByteArray m_out;
    qsizetype m_size = 0;
    int m_depth = 0;
    QList<bool> m_firstMember; // one a member-by-member object opened and not yet closed
};

// The file's form, in UTF-8: two-space indents, " : " between key and value, keys sorted at every
// depth, "/" and non-ASCII text unescaped, no trailing line feed. A value under the keys of a
// `prebuilt` piece is not written again: its text is put in place (a later piece for the same
// keys wins), so it must be that value's own. An object that `order` has keys for keeps them in
// that order, a "*" new to it first (a catch-all that overrides none of its rules) and its other
// new keys last (a rule added is the last to match).
Result<QByteArray> serialize(const QJsonValue &value, const QList<Prebuilt> &prebuilt = {},
                             const KeyOrder &order = {});

inline constexpr QLatin1StringView backupSuffix{".bak-kestrel"};
inline constexpr QLatin1StringView unwritableNumber{"The configuration holds a number that JSON cannot represent."};

} // namespace kestrel::OpenCodeConfigFile
