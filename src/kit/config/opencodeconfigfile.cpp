#include "kit/config/opencodeconfigfile.h"

#include "kit/core/filemodes.h"
#include "kit/core/json.h"
#include "kit/core/jsonio.h"

#include <QCborValue>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <sys/stat.h>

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
    struct stat st {};
    if (::fstat(source.handle(), &st) != 0)
        return failed(qt_error_string(errno));
    const QByteArray content = source.readAll();
    if (source.error() != QFileDevice::NoError)
        return failed(source.errorString());
    if (auto written = files::writeFile(backup, content, st.st_mode & 0777); !written)
        return failed(written.error().message);
    return Ok{};
}

// The order of the objects at and below a "permission" key, by the path of keys leading to each.
// It is read from text the file's own parser has taken, by the same rules: a string runs to its
// first unescaped quote whatever it holds (that parser takes a raw tab or line break in one), a
// number or a word runs to the next separator, and a key means what that parser makes of it.
class OrderScanner {
public:
    explicit OrderScanner(QByteArrayView text) : m_pos(text.data()), m_end(text.data() + text.size()) {}

    std::optional<KeyOrder> read()
    {
        QStringList path;
        KeyOrder order;
        if (!value(path, false, order, 0))
            return std::nullopt;
        skipSpace();
        if (m_pos != m_end)
            return std::nullopt;
        return order;
    }

private:
    // The parser's white space, no more.
    void skipSpace()
    {
        while (m_pos != m_end && (*m_pos == ' ' || *m_pos == '\t' || *m_pos == '\n' || *m_pos == '\r'))
            ++m_pos;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_pos == m_end || *m_pos != c)
            return false;
        ++m_pos;
        return true;
    }

    // The string at the cursor, its quotes included.
    std::optional<QByteArrayView> string()
    {
        skipSpace();
        if (m_pos == m_end || *m_pos != '"')
            return std::nullopt;
        const char *begin = m_pos++;
        while (m_pos < m_end && *m_pos != '"')
            m_pos += *m_pos == '\\' ? 2 : 1;
        if (m_pos >= m_end)
            return std::nullopt;
        ++m_pos;
        return QByteArrayView(begin, m_pos);
    }

    static std::optional<QString> keyName(QByteArrayView quoted)
    {
        const QByteArrayView inner = quoted.sliced(1, quoted.size() - 2);
        if (!inner.contains('\\'))
            return QString::fromUtf8(inner);
        // Escapes mean what the parser makes of them, lone surrogates and unknown ones alike.
        const QJsonArray one = QJsonDocument::fromJson(QByteArray("[") + quoted.toByteArray() + ']').array();
        if (one.size() != 1 || !one.first().isString())
            return std::nullopt;
        return one.first().toString();
    }

    bool value(QStringList &path, bool keep, KeyOrder &order, int depth)
    {
        if (depth > json::Reader::maxDepth)
            return false;
        skipSpace();
        if (m_pos == m_end)
            return false;
        switch (*m_pos) {
        case '{': {
            ++m_pos;
            QStringList keys;
            if (!take('}')) {
                do {
                    const auto quoted = string();
                    const auto name = quoted ? keyName(*quoted) : std::nullopt;
                    if (!name || !take(':'))
                        return false;
                    path.append(*name);
                    const bool ok = value(path, keep || *name == u"permission", order, depth + 1);
                    path.removeLast();
                    if (!ok)
                        return false;
                    if (keep)
                        keys.append(*name);
                } while (take(','));
                if (!take('}'))
                    return false;
            }
            if (keep)
                order.insert(path, keys);
            return true;
        }
        case '[': {
            // What an array holds has no path of keys, so no order is kept inside it.
            ++m_pos;
            if (take(']'))
                return true;
            do {
                if (!value(path, false, order, depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        }
        case '"':
            return string().has_value();
        default: {
            const char *begin = m_pos;
            while (m_pos != m_end && !std::strchr(",:{}[]\" \t\n\r", *m_pos))
                ++m_pos;
            return m_pos != begin;
        }
        }
    }

    const char *m_pos;
    const char *m_end;
};

} // namespace

// The file's text is written as UTF-8 straight into one buffer that grows by doubling, each
// string encoded as it is copied: no UTF-16 copy of the whole text, no encoding pass at the end.
// A value whose text is already at hand (a provider block planned and shown before) is copied in
// with its indentation deepened instead of being written again.
TextWriter::TextWriter(int depth, const QList<Prebuilt> &prebuilt, const KeyOrder &order)
    : m_prebuilt(prebuilt), m_order(order), m_depth(depth)
{
    for (const Prebuilt &piece : prebuilt)
        m_prebuiltDepth = std::max(m_prebuiltDepth, int(piece.keys.size()));
    m_pathDepth = m_prebuiltDepth;
    for (auto it = order.cbegin(); it != order.cend(); ++it)
        m_pathDepth = std::max(m_pathDepth, int(it.key().size()) + 1);
}

QByteArray TextWriter::take()
{
    m_out.truncate(m_size);
    m_size = 0;
    return std::move(m_out);
}

bool TextWriter::value(const QJsonValue &value) { return this->value(value, m_depth); }

void TextWriter::openObject()
{
    append("{");
    m_firstMember.append(true);
    ++m_depth;
}

void TextWriter::beginMember()
{
    append(m_firstMember.last() ? QByteArrayView("\n") : QByteArrayView(",\n"));
    m_firstMember.last() = false;
    indent(m_depth);
}

void TextWriter::member(QStringView key)
{
    beginMember();
    string(key);
    append(" : ");
}

void TextWriter::member(QLatin1StringView key)
{
    beginMember();
    string(key);
    append(" : ");
}

void TextWriter::closeObject()
{
    --m_depth;
    if (!m_firstMember.takeLast()) {
        append("\n");
        indent(m_depth);
    }
    append("}");
}

void TextWriter::integer(qint64 value)
{
    char *const start = room(24);
    const auto written = std::to_chars(start, start + 24, value);
    m_size += written.ptr - start;
}

void TextWriter::strings(const QStringList &list)
{
    if (list.isEmpty()) {
        append("[]");
        return;
    }
    append("[\n");
    for (qsizetype i = 0; i < list.size(); ++i) {
        indent(m_depth + 1);
        string(list.at(i));
        append(i + 1 < list.size() ? QByteArrayView(",\n") : QByteArrayView("\n"));
    }
    indent(m_depth);
    append("]");
}

void TextWriter::boolean(bool value) { append(value ? QByteArrayView("true") : QByteArrayView("false")); }

bool TextWriter::value(const QJsonValue &value, int depth)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        append("null");
        return true;
    case QJsonValue::Bool:
        append(value.toBool() ? QByteArrayView("true") : QByteArrayView("false"));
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

// Room for `bytes` more; the pointer is valid until the next call.
char *TextWriter::room(qsizetype bytes)
{
    if (m_size + bytes > m_out.size())
        m_out.resize(std::max(m_out.size() * 2, m_size + bytes + 4096));
    return m_out.data() + m_size;
}

void TextWriter::append(QByteArrayView text)
{
    std::memcpy(room(text.size()), text.data(), size_t(text.size()));
    m_size += text.size();
}

void TextWriter::indent(int depth)
{
    const qsizetype width = qsizetype(depth) * 2;
    std::memset(room(width), ' ', size_t(width));
    m_size += width;
}

// Escapes only what JSON requires; "/" and non-ASCII text pass through. A lone surrogate
// (which the reader takes from a "\udXXX" escape) has no UTF-8 form: it is written back as
// the same escape, so a read and a write never change a value.
void TextWriter::string(QStringView text)
{
    const char16_t *data = text.utf16();
    const qsizetype size = text.size();
    // Six bytes a code unit is the most any takes (an escape); a pair takes four for two.
    char *const start = room(size * 6 + 2);
    char *out = start;
    *out++ = '"';
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = data[i];
        if (u < 0x80) {
            if (u >= 0x20 && u != u'"' && u != u'\\')
                *out++ = char(u);
            else
                out = escape(out, u);
        } else if (u < 0x800) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(data[i + 1])) {
            const char32_t c = QChar::surrogateToUcs4(u, data[++i]);
            *out++ = char(0xf0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3f));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
            *out++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isSurrogate(u)) {
            out = escape(out, u);
        } else {
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        }
    }
    *out++ = '"';
    m_size += out - start;
}

void TextWriter::string(QLatin1StringView text)
{
    char *const start = room(text.size() * 6 + 2);
    char *out = start;
    *out++ = '"';
    for (const char c : text) {
        const auto u = char16_t(uchar(c));
        if (u >= 0x80) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (u >= 0x20 && u != u'"' && u != u'\\') {
            *out++ = c;
        } else {
            out = escape(out, u);
        }
    }
    *out++ = '"';
    m_size += out - start;
}

char *TextWriter::escape(char *out, char16_t u)
{
    const auto pair = [&](char c) {
        *out++ = '\\';
        *out++ = c;
        return out;
    };
    switch (u) {
    case u'"': return pair('"');
    case u'\\': return pair('\\');
    case u'\b': return pair('b');
    case u'\f': return pair('f');
    case u'\n': return pair('n');
    case u'\r': return pair('r');
    case u'\t': return pair('t');
    }
    // Control characters as \u00XX, lone surrogates with their four digits.
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4)
        *out++ = hex[(u >> shift) & 0xf];
    return out;
}

bool TextWriter::number(const QJsonValue &value)
{
    const QCborValue cbor = QCborValue::fromJsonValue(value);
    if (cbor.isInteger()) {
        char *const start = room(24);
        const auto written = std::to_chars(start, start + 24, cbor.toInteger());
        m_size += written.ptr - start;
        return true;
    }
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return false;
    append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
    return true;
}

bool TextWriter::array(const QJsonArray &array, int depth)
{
    if (array.isEmpty()) {
        append("[]");
        return true;
    }
    append("[\n");
    const qsizetype size = array.size();
    for (qsizetype i = 0; i < size; ++i) {
        indent(depth + 1);
        if (!value(array.at(i), depth + 1))
            return false;
        append(i + 1 < size ? QByteArrayView(",\n") : QByteArrayView("\n"));
    }
    indent(depth);
    append("]");
    return true;
}

bool TextWriter::object(const QJsonObject &object, int depth)
{
    if (object.isEmpty()) {
        append("{}");
        return true;
    }
    append("{\n");
    const QStringList keys = keysOf(object);
    // The keys as the object holds them: each value is then taken as it is walked.
    const bool asHeld = std::is_sorted(keys.cbegin(), keys.cend());
    const bool prebuiltBelow = depth < m_prebuiltDepth;
    const bool followed = depth < m_pathDepth;
    auto it = object.constBegin();
    for (qsizetype i = 0; i < keys.size(); ++i, ++it) {
        indent(depth + 1);
        string(keys.at(i));
        append(" : ");
        const Prebuilt *piece = nullptr;
        if (followed)
            m_path.append(keys.at(i));
        if (prebuiltBelow)
            piece = prebuiltAt();
        if (piece)
            splice(piece->text, depth + 1 - piece->depth);
        else if (!value(asHeld ? QJsonValue(it.value()) : object.value(keys.at(i)), depth + 1))
            return false;
        if (followed)
            m_path.removeLast();
        append(i + 1 < keys.size() ? QByteArrayView(",\n") : QByteArrayView("\n"));
    }
    indent(depth);
    append("}");
    return true;
}

// Objects keep their keys in code-unit order, which is the file's order, so they are walked as
// they stand; the sort is only a guard for an object that would not. Where the earlier file gave
// the object an order that OpenCode reads, that order holds.
QStringList TextWriter::keysOf(const QJsonObject &object) const
{
    QStringList keys;
    keys.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        keys.append(it.key());
    if (!std::is_sorted(keys.cbegin(), keys.cend()))
        std::sort(keys.begin(), keys.end());
    const auto order = m_order.isEmpty() ? m_order.cend() : m_order.constFind(m_path);
    if (order == m_order.cend())
        return keys;
    QStringList arranged;
    arranged.reserve(keys.size());
    QSet<QString> placed;
    const auto place = [&](const QString &key) {
        if (object.contains(key) && !placed.contains(key)) {
            placed.insert(key);
            arranged.append(key);
        }
    };
    const QString every = QStringLiteral("*");
    if (!order->contains(every))
        place(every);
    for (const QString &key : *order)
        place(key);
    for (const QString &key : std::as_const(keys))
        place(key);
    return arranged;
}

const Prebuilt *TextWriter::prebuiltAt() const
{
    // The last piece for a path wins, as the last insert of a value would.
    for (auto piece = m_prebuilt.crbegin(); piece != m_prebuilt.crend(); ++piece) {
        if (piece->keys == m_path)
            return &*piece;
    }
    return nullptr;
}

// A value's text placed `deeper` levels below where it was written: a line feed only ever ends
// a line (strings hold theirs escaped), so each one is followed by the extra indentation.
void TextWriter::splice(QByteArrayView text, int deeper)
{
    if (deeper <= 0) {
        append(text);
        return;
    }
    while (!text.isEmpty()) {
        const qsizetype feed = text.indexOf('\n');
        if (feed < 0) {
            append(text);
            return;
        }
        append(text.first(feed + 1));
        indent(deeper);
        text = text.sliced(feed + 1);
    }
}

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

std::optional<KeyOrder> permissionOrder(QByteArrayView text)
{
    // A byte order mark, which the file's own reader passes over too.
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3);
    if (!QJsonDocument::fromJson(text.toByteArray()).isObject())
        return KeyOrder{};
    return OrderScanner(text).read();
}

Result<KeyOrder> permissionOrderOf(const QString &path)
{
    QFile file(path);
    if (QFileInfo(path).isDir() || file.size() > maxFileBytes || !file.open(QIODevice::ReadOnly))
        return KeyOrder{};
    auto order = permissionOrder(file.readAll());
    if (!order)
        return makeError(unreadableOrderText(path));
    return std::move(*order);
}

Result<QByteArray> serialize(const QJsonValue &value, const QList<Prebuilt> &prebuilt, const KeyOrder &order)
{
    TextWriter writer(0, prebuilt, order);
    if (!writer.value(value))
        return makeError(QString(unwritableNumber));
    return writer.take();
}

Result<std::optional<QString>> write(const QJsonObject &object, const QString &path)
{
    // Serialised first, so a value JSON cannot hold fails before any file is touched.
    const auto order = permissionOrderOf(path);
    if (!order)
        return order.error();
    auto text = serialize(object, {}, *order);
    if (!text)
        return text.error();
    return writeText(std::move(*text), path);
}

Result<std::optional<QString>> writeText(QByteArray text, const QString &path)
{
    text.append('\n');

    const QFileInfo info(path);
    // A folder made here is the owner's alone; the user's own folder keeps its mode.
    if (auto made = files::makeFolder(info.absolutePath()); !made)
        return makeError(QStringLiteral("Couldn't create the folder %1.").arg(info.absolutePath()));

    std::optional<QString> backup;
    const bool existed = info.exists();
    if (existed) {
        backup = path + backupSuffix;
        if (auto copied = copyToBackup(path, *backup); !copied)
            return copied.error();
    }

    // An existing file keeps the bits its owner gave it; a new one holds API keys, so it is
    // the owner's alone whatever the umask.
    if (auto written = files::writeFile(path, text, files::privateFile, files::Existing::keepMode); !written)
        return makeError(QStringLiteral("Couldn't write %1: %2").arg(path, written.error().message));
    return backup;
}

} // namespace kestrel::OpenCodeConfigFile
