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

// Escapes only what JSON requires; runs between escapes are converted whole, so
// surrogate pairs and "/" pass through as UTF-8. A lone surrogate (which the reader takes
// from a "\udXXX" escape) has no UTF-8 form: it is written back as the same escape, so a
// read and a write never change a value.
void appendString(QByteArray &out, const QString &text)
{
    out += '"';
    qsizetype runStart = 0;
    auto flush = [&](qsizetype end) {
        if (end > runStart)
            out += QStringView(text).mid(runStart, end - runStart).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i; // a pair: one character, UTF-8 in the run
            continue;
        }
        if (QChar::isSurrogate(u)) {
            flush(i);
            runStart = i + 1;
            out += "\\u";
            out += QByteArray::number(u, 16);
            continue;
        }
        if (u >= 0x20 && u != u'"' && u != u'\\')
            continue;
        flush(i);
        runStart = i + 1;
        switch (u) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        }
    }
    flush(text.size());
    out += '"';
}

bool appendNumber(QByteArray &out, const QJsonValue &value)
{
    const QCborValue cbor = QCborValue::fromJsonValue(value);
    if (cbor.isInteger()) {
        out += QByteArray::number(cbor.toInteger());
        return true;
    }
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return false;
    out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
    return true;
}

void indent(QByteArray &out, int depth) { out.append(depth * 2, ' '); }

bool appendValue(QByteArray &out, const QJsonValue &value, int depth)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return true;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return true;
    case QJsonValue::Double:
        return appendNumber(out, value);
    case QJsonValue::String:
        appendString(out, value.toString());
        return true;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            out += "[]";
            return true;
        }
        out += "[\n";
        for (qsizetype i = 0; i < array.size(); ++i) {
            indent(out, depth + 1);
            if (!appendValue(out, array.at(i), depth + 1))
                return false;
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.isEmpty()) {
            out += "{}";
            return true;
        }
        out += "{\n";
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
            indent(out, depth + 1);
            appendString(out, keys.at(i));
            out += " : ";
            if (!appendValue(out, sorted ? QJsonValue(it.value()) : object.value(keys.at(i)), depth + 1))
                return false;
            out += i + 1 < keys.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
        return true;
    }
    }
    return false;
}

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

Result<QByteArray> serialize(const QJsonValue &value)
{
    QByteArray out;
    if (!appendValue(out, value, 0))
        return makeError(QStringLiteral("The configuration holds a number that JSON cannot represent."));
    return out;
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
