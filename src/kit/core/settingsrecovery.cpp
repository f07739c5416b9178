#include "kit/core/settingsrecovery.h"

#include "kit/core/filemodes.h"
#include "kit/core/settingsschema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

namespace kestrel {

namespace {

using namespace Qt::StringLiterals;

// A settings file is a few kilobytes; a far larger one is not ours to read whole.
constexpr qint64 readLimit = 16 * 1024 * 1024;

// One line as the INI reader takes it.
struct Line {
    enum class Kind { blank, group, entry, bad };
    Kind kind = Kind::blank;
    QString text;              // trimmed
    bool continuation = false; // the next line of the value an entry above began
};

// How the store names a key or group written in the file: "\" is its "/", "%XX" a byte.
QString unescaped(QStringView text)
{
    return QUrl::fromPercentEncoding(text.trimmed().toUtf8()).replace(u'\\', u'/');
}

// Every line, classified; a line after one ending in "\" continues that one's value.
QList<Line> classify(const QByteArray &text)
{
    QList<Line> lines;
    bool continued = false;
    for (QByteArray raw : text.split('\n')) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        QStringDecoder utf8(QStringDecoder::Utf8);
        Line line;
        line.text = QString(utf8.decode(raw)).trimmed();
        const bool wasContinued = std::exchange(continued, line.text.endsWith(u'\\'));
        if (utf8.hasError() || raw.contains('\0')) {
            line.kind = Line::Kind::bad;
            continued = false;
        } else if (wasContinued) {
            line.kind = Line::Kind::entry;
            line.continuation = true;
        } else if (line.text.isEmpty() || line.text.startsWith(u';') || line.text.startsWith(u'#')) {
            line.kind = Line::Kind::blank;
            continued = false;
        } else if (line.text.startsWith(u'[') && line.text.endsWith(u']') && line.text.size() > 2) {
            line.kind = Line::Kind::group;
            continued = false;
        } else if (line.text.indexOf(u'=') > 0 && !line.text.startsWith(u'[')) {
            line.kind = Line::Kind::entry;
        } else {
            line.kind = Line::Kind::bad;
            continued = false;
        }
        lines.append(std::move(line));
    }
    // The text after the last newline is no line of its own.
    if (!lines.isEmpty() && lines.last().kind == Line::Kind::blank && text.endsWith('\n'))
        lines.removeLast();
    return lines;
}

QString fullKey(const QString &group, QStringView key)
{
    const QString name = unescaped(key);
    return group.isEmpty() ? name : group + u'/' + name;
}

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

constexpr QLatin1StringView pairedPeersKey{"kestrelapp.pairedPeers"};

// A value as QSettings writes it into an INI file: quoted where it holds what INI would read
// otherwise, "\\", "\"" and the C escapes for control characters, "\x" with as many hex digits
// as follow (it escapes a hex digit after one too) or "\" with octal ones. Characters of a
// "@ByteArray(…)" stand for its bytes, those of UTF-8 escaped one by one ("Ada\xe2\x80\x99s").
// A value that does not begin with a quote keeps its quotes: hand-written, they are text.
QString iniValue(QStringView text)
{
    const auto hex = [](QChar c) { return QStringView(u"0123456789abcdefABCDEF").contains(c); };
    const bool quoted = text.startsWith(u'"');
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"' && quoted)
            continue;
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar e = text[++i];
        const auto number = [&](int base, auto digit) {
            char32_t value = 0;
            for (int n = 0; n < 8 && i < text.size() && digit(text[i]); ++n, ++i)
                value = value * char32_t(base) + char32_t(QStringView(u"0123456789abcdef").indexOf(text[i].toLower()));
            --i;
            out += value > 0x10FFFF ? QString(QChar::ReplacementCharacter) : QString::fromUcs4(&value, 1);
        };
        switch (e.unicode()) {
        case u'a': out += u'\a'; break;
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'v': out += u'\v'; break;
        case u'x':
            if (i + 1 < text.size() && hex(text[i + 1])) {
                ++i;
                number(16, hex);
            } else {
                out += e;
            }
            break;
        default:
            if (e >= u'0' && e <= u'7')
                number(8, [](QChar d) { return d >= u'0' && d <= u'7'; });
            else
                out += e; // \\ \" \' \? and what QSettings does not write
        }
    }
    const QLatin1StringView bytesTag("@ByteArray(");
    if (!out.startsWith(bytesTag) || !out.endsWith(u')'))
        return out;
    QByteArray bytes;
    for (const QChar c : QStringView(out).sliced(bytesTag.size()).chopped(1)) {
        if (c.unicode() < 0x100)
            bytes += char(c.unicode());
        else
            bytes += QString(c).toUtf8();
    }
    return QString::fromUtf8(bytes);
}

// The device names a broken paired-devices line still shows whole: the value as the store
// quotes it ("@ByteArray([{\"id\":…,\"name\":\"Ada's iPhone\",…}])"), its JSON's "name"
// strings, each one that has no damaged character in it.
QStringList readableNames(const QString &line)
{
    const QString value = iniValue(QStringView(line).sliced(line.indexOf(u'=') + 1).trimmed());
    static const QRegularExpression name(uR"re("name"\s*:\s*"((?:[^"\\]|\\.)*)")re"_s);
    QStringList names;
    for (auto it = name.globalMatch(value); it.hasNext();) {
        const QString quoted = u'"' + it.next().captured(1) + u'"';
        const QJsonArray one = QJsonDocument::fromJson((u'[' + quoted + u']').toUtf8()).array();
        const QString text = one.size() == 1 ? one.first().toString() : QString();
        if (!text.trimmed().isEmpty() && !text.contains(QChar(0)) && !text.contains(QChar::ReplacementCharacter) &&
            !names.contains(text))
            names.append(text);
    }
    return names;
}

QString listed(const QStringList &names)
{
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(u", "_s) + u" and "_s + names.last();
}

QString lineNumbers(const QList<int> &lines)
{
    QStringList numbers;
    for (int line : lines.mid(0, 10))
        numbers.append(QString::number(line));
    QString text = (lines.size() == 1 ? u"line "_s : u"lines "_s) + numbers.join(u", "_s);
    if (lines.size() > numbers.size())
        text += u" …"_s;
    return text;
}

// "the paired devices (kestrelapp.pairedPeers)"; without the keys, "the paired devices".
QString resetText(const QStringList &reset, bool keys = true)
{
    QStringList named;
    for (const QString &name : reset) {
        const SettingsSchema::Key *key = SettingsSchema::find(name);
        if (!key || key->what.isEmpty())
            named.append(name);
        else
            named.append(keys ? QString(key->what) + u" ("_s + name + u')' : QString(key->what));
    }
    return named.join(u", "_s);
}

} // namespace

QString SettingsRecovery::text(const QString &filePath) const
{
    QString text = filePath + u" could not be read whole: "_s + lineNumbers(badLines) +
                   (badLines.size() == 1 ? u" is"_s : u" are"_s) +
                   u" neither [Group], key=value nor a comment, or not text. "_s;
    text += copy.isEmpty() ? u"No copy of it could be kept. "_s
                           : u"The file as it was is kept as "_s + copy + u". "_s;
    if (kept == 0)
        return text + u"Nothing else in it could be read: every setting is back to its default (this computer "
                      u"gets a new device id, and paired devices must pair again)."_s;
    text += u"The rest was read"_s;
    if (reset.isEmpty())
        return text + u"; no setting Kestrel uses was on those lines."_s;
    text += u"; back to their defaults: "_s + resetText(reset) + u'.';
    if (!unpaired.isEmpty())
        text += u' ' + listed(unpaired) + u" must pair again."_s;
    return text;
}

QString SettingsRecovery::brief(const QString &filePath) const
{
    QString text = fileName(filePath) + u" was damaged ("_s + lineNumbers(badLines) + u')';
    if (kept == 0)
        text += u": every setting was reset"_s;
    else if (!reset.isEmpty())
        text += u": reset "_s + resetText(reset, false);
    if (kept > 0 && !unpaired.isEmpty())
        text += u"\nPair again: "_s + unpaired.join(u", "_s);
    if (!copy.isEmpty())
        text += u"\nIts old text is kept as "_s + fileName(copy);
    return text;
}

namespace SettingsFile {

QList<int> unreadableLines(const QByteArray &text)
{
    QList<int> wrong;
    const QList<Line> lines = classify(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::bad)
            wrong.append(int(i) + 1);
    }
    return wrong;
}

QByteArray readablePart(const QByteArray &text, int *kept, QStringList *reset, QStringList *unpaired)
{
    if (unpaired)
        unpaired->clear();
    // Groups in the order they first came, each with the lines of its known keys.
    QList<std::pair<QString, QStringList>> groups;
    const auto linesOf = [&groups](const QString &header) -> QStringList & {
        for (auto &[name, lines] : groups) {
            if (name == header)
                return lines;
        }
        groups.append({header, {}});
        return groups.last().second;
    };
    QString header = u"[General]"_s;
    QString group; // the store's name of it; empty for General
    bool keeping = false; // the entry being read is one Kestrel knows
    QString entryKey;     // the known entry being read, and where its lines begin
    qsizetype entryStart = 0;
    QStringList read;
    QStringList lost;
    for (const Line &line : classify(text)) {
        switch (line.kind) {
        case Line::Kind::blank:
            break;
        case Line::Kind::group: {
            header = line.text;
            const QString name = unescaped(QStringView(line.text).sliced(1, line.text.size() - 2));
            group = name == u"General" ? QString() : name;
            keeping = false;
            break;
        }
        case Line::Kind::entry:
            if (!line.continuation) {
                const QString key = fullKey(group, QStringView(line.text).left(line.text.indexOf(u'=')));
                keeping = SettingsSchema::find(key) != nullptr;
                if (keeping) {
                    read.append(key);
                    entryKey = key;
                    entryStart = linesOf(header).size();
                }
            }
            if (keeping)
                linesOf(header).append(line.text);
            keeping = keeping && line.text.endsWith(u'\\');
            break;
        case Line::Kind::bad: {
            // A known value whose next line broke is lost with it: written back without that
            // line, it would run on into the line after.
            if (keeping) {
                QStringList &lines = linesOf(header);
                lines.erase(lines.begin() + entryStart, lines.end());
                read.removeAt(read.lastIndexOf(entryKey));
                lost.append(entryKey);
            }
            keeping = false;
            // A known key whose line broke: named, so the user learns it was reset.
            const qsizetype equals = line.text.indexOf(u'=');
            const QString before = equals > 0 ? line.text.left(equals) : QString();
            if (!before.isEmpty() && !before.contains(QChar(0)) && !before.contains(QChar::ReplacementCharacter)) {
                const QString key = fullKey(group, before);
                if (SettingsSchema::find(key))
                    lost.append(key);
                if (key == pairedPeersKey && unpaired)
                    *unpaired = readableNames(line.text);
            }
            break;
        }
        }
    }
    if (kept)
        *kept = int(read.size());
    if (reset) {
        reset->clear();
        for (const QString &key : std::as_const(lost)) {
            if (!read.contains(key) && !reset->contains(key))
                reset->append(key);
        }
    }
    QString out;
    for (const auto &[name, lines] : std::as_const(groups)) {
        if (lines.isEmpty())
            continue;
        out += name + u'\n' + lines.join(u'\n') + u'\n';
    }
    return out.toUtf8();
}

std::optional<SettingsRecovery> recover(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > readLimit)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    file.close();
    SettingsRecovery recovery;
    recovery.badLines = unreadableLines(bytes);
    if (recovery.badLines.isEmpty())
        return std::nullopt;
    // One copy of each corrupt text, however often it is read.
    const QFileInfo info(filePath);
    for (const QFileInfo &earlier : info.dir().entryInfoList({info.fileName() + u".corrupt-*"_s}, QDir::Files)) {
        QFile kept(earlier.filePath());
        if (earlier.size() == bytes.size() && kept.open(QIODevice::ReadOnly) && kept.readAll() == bytes)
            recovery.copy = earlier.filePath();
    }
    if (recovery.copy.isEmpty()) {
        // Another text broken within the same second has its own copy: never written over.
        const QString stem = filePath + u".corrupt-"_s +
                             QDateTime::currentDateTimeUtc().toString(u"yyyyMMdd-HHmmss"_s);
        QString copy = stem;
        for (int n = 2; QFileInfo::exists(copy) && n < 100; ++n)
            copy = stem + u'-' + QString::number(n);
        if (!QFileInfo::exists(copy) && files::writeFile(copy, bytes, files::privateFile).ok())
            recovery.copy = copy;
    }
    const QByteArray readable = readablePart(bytes, &recovery.kept, &recovery.reset, &recovery.unpaired);
    if (!recovery.reset.contains(pairedPeersKey))
        recovery.unpaired.clear();
    // Without a copy the text stays as it is: rewriting it would lose what only it holds.
    if (!recovery.copy.isEmpty())
        recovery.rewritten = files::writeFile(filePath, readable, files::privateFile).ok();
    return recovery;
}

} // namespace SettingsFile

} // namespace kestrel
