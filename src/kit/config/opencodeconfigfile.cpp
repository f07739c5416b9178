#include "kit/config/opencodeconfigfile.h"

#include <QCborValue>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kestrel::OpenCodeConfigFile {
namespace {

// Qt reports an offset; a person fixing the file by hand wants a line and column.
QString describeParseError(const QByteArray &bytes, const QJsonParseError &error)
{
    const qsizetype offset = std::clamp<qsizetype>(error.offset, 0, bytes.size());
    const QByteArray before = bytes.left(offset);
    const qsizetype line = before.count('\n') + 1;
    const qsizetype column = offset - (before.lastIndexOf('\n') + 1) + 1;
    return QStringLiteral("%1 at line %2, column %3").arg(error.errorString()).arg(line).arg(column);
}

// The file's text is built as UTF-16 and encoded once at the end: keys and string values come
// out of the JSON objects as QString already, so each run of text is copied as it stands instead
// of being encoded piece by piece.
class Writer {
public:
    QString out;

    // Escapes only what JSON requires; "/" and non-ASCII text pass through. A lone surrogate
    // (which the reader takes from a "\udXXX" escape) has no UTF-8 form: it is written back as
    // the same escape, so a read and a write never change a value.
    void string(QStringView text)
    {
        out += u'"';
        const char16_t *data = text.utf16();
        const qsizetype size = text.size();
        qsizetype runStart = 0;
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t u = data[i];
            if (u >= 0x20 && u != u'"' && u != u'\\' && !QChar::isSurrogate(u))
                continue;
            if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(data[i + 1])) {
                ++i; // a pair: one character, kept in the run
                continue;
            }
            out.append(QStringView(data + runStart, i - runStart));
            runStart = i + 1;
            escape(u);
        }
        out.append(QStringView(data + runStart, size - runStart));
        out += u'"';
    }

    bool number(const QJsonValue &value)
    {
        const QCborValue cbor = QCborValue::fromJsonValue(value);
        if (cbor.isInteger()) {
            latin1(QByteArray::number(cbor.toInteger()));
            return true;
        }
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return false;
        latin1(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        return true;
    }

    void indent(int depth)
    {
        static constexpr char16_t spaces[] = u"                                                                ";
        constexpr qsizetype chunk = std::size(spaces) - 1;
        for (qsizetype left = qsizetype(depth) * 2; left > 0; left -= chunk)
            out.append(QStringView(spaces, std::min(left, chunk)));
    }

    void latin1(QByteArrayView text) { out.append(QLatin1StringView(text)); }

    bool value(const QJsonValue &value, int depth)
    {
        switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            out += u"null";
            return true;
        case QJsonValue::Bool:
            out += value.toBool() ? u"true" : u"false";
            return true;
        case QJsonValue::Double:
            return number(value);
        case QJsonValue::String:
            string(value.toString());
            return true;
        case QJsonValue::Array:
            return array(value.toArray(), depth);
        case QJsonValue::Object:
            return object(value.toObject(), depth);
        }
        return false;
    }

private:
    void escape(char16_t u)
    {
        switch (u) {
        case u'"': out += u"\\\""; return;
        case u'\\': out += u"\\\\"; return;
        case u'\b': out += u"\\b"; return;
        case u'\f': out += u"\\f"; return;
        case u'\n': out += u"\\n"; return;
        case u'\r': out += u"\\r"; return;
        case u'\t': out += u"\\t"; return;
        }
        // Control characters as \u00XX, lone surrogates with their four digits.
        out += u < 0x20 ? u"\\u00" : u"\\u";
        latin1(QByteArray::number(u, 16).rightJustified(2, '0'));
    }

    bool array(const QJsonArray &array, int depth)
    {
        if (array.isEmpty()) {
            out += u"[]";
            return true;
        }
        out += u"[\n";
        const qsizetype size = array.size();
        for (qsizetype i = 0; i < size; ++i) {
            indent(depth + 1);
            if (!value(array.at(i), depth + 1))
                return false;
            out += i + 1 < size ? u",\n" : u"\n";
        }
        indent(depth);
        out += u']';
        return true;
    }

    bool object(const QJsonObject &object, int depth)
    {
        if (object.isEmpty()) {
            out += u"{}";
            return true;
        }
        out += u"{\n";
        // Objects keep their keys in code-unit order, which is the file's order, so they are
        // walked as they stand; the sort is only a guard for an object that would not.
        QStringList keys;
        keys.reserve(object.size());
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            keys.append(it.key());
        const bool sorted = std::is_sorted(keys.cbegin(), keys.cend());
        if (!sorted)
            std::sort(keys.begin(), keys.end());
        auto it = object.constBegin();
        for (qsizetype i = 0; i < keys.size(); ++i, ++it) {
            indent(depth + 1);
            string(keys.at(i));
            out += u" : ";
            if (!value(sorted ? QJsonValue(it.value()) : object.value(keys.at(i)), depth + 1))
                return false;
            out += i + 1 < keys.size() ? u",\n" : u"\n";
        }
        indent(depth);
        out += u'}';
        return true;
    }
};

// The copy goes to a temporary file that is renamed over the old backup, so a copy that fails
// half-way leaves the previous backup whole. The backup holds what the file holds (often API
// keys), so it gets the file's own permission bits.
Status<> copyToBackup(const QString &path, const QString &backup)
{
    auto failed = [&](const QString &reason) {
        return makeError(QStringLiteral("Couldn't write the backup %1: %2").arg(backup, reason));
    };
    QFile source(path);
    if (QFileInfo(path).isDir() || !source.open(QIODevice::ReadOnly))
        return failed(QFileInfo(path).isDir() ? QStringLiteral("it is a folder") : source.errorString());
    // A link standing where the backup goes is replaced, never written through.
    if (QFileInfo(backup).isSymLink() && !QFile::remove(backup))
        return failed(QStringLiteral("a link stands in its place"));
    QSaveFile target(backup);
    if (!target.open(QIODevice::WriteOnly))
        return failed(target.errorString());
    if (!target.setPermissions(source.permissions())) {
        target.cancelWriting();
        return failed(target.errorString());
    }
    QByteArray chunk;
    while (!source.atEnd()) {
        chunk = source.read(64 * 1024);
        if (source.error() != QFileDevice::NoError) {
            target.cancelWriting();
            return failed(source.errorString());
        }
        if (target.write(chunk) != chunk.size()) {
            target.cancelWriting();
            return failed(target.errorString());
        }
    }
    if (!target.commit())
        return failed(target.errorString());
    return Ok{};
}

} // namespace

QString FileError::message() const
{
    switch (kind) {
    case Kind::invalidJSON:
        return QStringLiteral("opencode.json isn't plain JSON (") + detail
            + QStringLiteral("). Fix it by hand, or move comments to opencode.jsonc, before the Mac can update it.");
    case Kind::notAnObject:
        return QStringLiteral("opencode.json doesn't hold a JSON object.");
    case Kind::unreadable:
        return QStringLiteral("opencode.json can't be read (") + detail + QStringLiteral(").");
    }
    return {};
}

QString path(const QProcessEnvironment &environment, const QString &home)
{
    const QString xdg = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    QString base = xdg.isEmpty() ? home + QStringLiteral("/.config") : xdg;
    while (base.size() > 1 && base.endsWith(u'/'))
        base.chop(1);
    if (base != u"/")
        base += u'/';
    return base + QStringLiteral("opencode/opencode.json");
}

QStringList jsoncSiblings(const QString &path)
{
    const QString candidate = QFileInfo(path).dir().filePath(QStringLiteral("opencode.jsonc"));
    if (QFileInfo::exists(candidate))
        return {candidate};
    return {};
}

Result<QJsonObject, FileError> parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return FileError{FileError::Kind::invalidJSON, describeParseError(bytes, error)};
    if (!document.isObject())
        return FileError{FileError::Kind::notAnObject, {}};
    return document.object();
}

Result<QJsonObject, FileError> read(const QString &path)
{
    const QFileInfo info(path);
    // A dangling symlink names no file either; writing through it creates its target.
    if (!info.exists())
        return QJsonObject{};
    if (info.isDir())
        return FileError{FileError::Kind::unreadable, QStringLiteral("it is a folder")};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Gone between the look and the open: still the first state.
        if (!QFileInfo::exists(path))
            return QJsonObject{};
        return FileError{FileError::Kind::unreadable, file.errorString()};
    }
    if (file.size() > maxFileBytes)
        return FileError{FileError::Kind::invalidJSON, QStringLiteral("the file is larger than 16 MiB")};
    const QByteArray bytes = file.read(maxFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return FileError{FileError::Kind::unreadable, file.errorString()};
    if (bytes.size() > maxFileBytes)
        return FileError{FileError::Kind::invalidJSON, QStringLiteral("the file is larger than 16 MiB")};
    return parse(bytes);
}

Result<QString> serializeText(const QJsonValue &value)
{
    Writer writer;
    if (!writer.value(value, 0))
        return makeError(QStringLiteral("The configuration holds a number that JSON cannot represent."));
    return std::move(writer.out);
}

Result<QByteArray> serialize(const QJsonValue &value)
{
    auto text = serializeText(value);
    if (!text)
        return text.error();
    return text->toUtf8();
}

Result<std::optional<QString>> write(const QJsonObject &object, const QString &path)
{
    // Serialised first, so a value JSON cannot hold fails before any file is touched.
    auto text = serialize(object);
    if (!text)
        return text.error();
    text->append('\n');

    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return makeError(QStringLiteral("Couldn't create the folder %1.").arg(info.absolutePath()));

    std::optional<QString> backup;
    const bool existed = info.exists();
    if (existed) {
        backup = path + backupSuffix;
        if (auto copied = copyToBackup(path, *backup); !copied)
            return copied.error();
    }

    // QSaveFile writes beside the target and renames over it, keeping an existing file's
    // permission bits; a new file would get the umask's bits, too open for API keys.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return makeError(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    if (!existed && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return makeError(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    }
    if (file.write(*text) != text->size() || !file.commit())
        return makeError(QStringLiteral("Couldn't write %1: %2").arg(path, file.errorString()));
    return backup;
}

} // namespace kestrel::OpenCodeConfigFile
