#include "kit/core/settings.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileSystemWatcher>
#include <QStringDecoder>
#include <QTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

namespace {

// A file the INI reader would half understand is copied aside before the store writes its
// reading of it back, so a person's hand edit is never lost. Values are never logged: the
// file holds tokens.
void keepIfCorrupt(const QString &filePath)
{
    QFile file(filePath);
    // A settings file is a few kilobytes; a far larger one is not ours to read whole.
    constexpr qint64 readLimit = 16 * 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly) || file.size() > readLimit)
        return;
    const QList<int> lines = Settings::unreadableLines(file.readAll());
    if (lines.isEmpty())
        return;
    QStringList numbers;
    for (int line : lines.mid(0, 10))
        numbers.append(QString::number(line));
    // One copy of each corrupt text, however often it is read.
    const QFileInfo info(filePath);
    const QByteArray bytes = (file.seek(0), file.readAll());
    QString copy;
    for (const QFileInfo &earlier : info.dir().entryInfoList({info.fileName() + QStringLiteral(".corrupt-*")}, QDir::Files)) {
        QFile kept(earlier.filePath());
        if (earlier.size() == bytes.size() && kept.open(QIODevice::ReadOnly) && kept.readAll() == bytes)
            copy = earlier.filePath();
    }
    bool kept = !copy.isEmpty();
    if (!kept) {
        copy = filePath + QStringLiteral(".corrupt-") +
               QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        kept = files::writeFile(copy, bytes, files::privateFile).ok();
    }
    qCWarning(lcCore, "%s is not a valid settings file (line %s%s: neither [Group], key=value nor a comment); %s",
              qUtf8Printable(filePath), qUtf8Printable(numbers.join(QStringLiteral(", "))),
              lines.size() > numbers.size() ? " …" : "",
              kept ? qUtf8Printable(QStringLiteral("kept it as ") + copy + QStringLiteral(", reading what is readable"))
                   : "could not keep a copy of it");
}

// Settings name paired devices and tokens: a new file is made owner-only here, and the
// store's own atomic rewrites keep the mode of the file they replace.
const QString &ownerOnly(const QString &filePath)
{
    keepIfCorrupt(filePath);
    std::ignore = files::makeFolder(QFileInfo(filePath).absolutePath());
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return filePath;
}

} // namespace

Settings::Settings(const QString &filePath, QObject *parent)
    : QObject(parent), m_store(std::make_unique<QSettings>(ownerOnly(filePath), QSettings::IniFormat))
{
}

Settings::~Settings() = default;

Settings &Settings::shared()
{
    static Settings *instance = new Settings(paths::configDir() + QStringLiteral("/settings.ini"));
    return *instance;
}

QString Settings::filePath() const { return m_store->fileName(); }

bool Settings::contains(const QString &key) const { return m_store->contains(key); }

void Settings::remove(const QString &key)
{
    if (!m_store->contains(key))
        return;
    m_store->remove(key);
    m_seen.remove(key);
    Q_EMIT changed(key);
}

void Settings::removeGroup(const QString &group)
{
    m_store->beginGroup(group);
    const QStringList keys = m_store->allKeys();
    m_store->endGroup();
    if (keys.isEmpty())
        return;
    m_store->remove(group);
    for (const QString &key : keys)
        m_seen.remove(group + u'/' + key);
    for (const QString &key : keys)
        Q_EMIT changed(group + u'/' + key);
}

std::optional<QVariant> Settings::get(const QString &key, QMetaType::Type type) const
{
    const QVariant value = m_store->value(key);
    if (!value.isValid())
        return std::nullopt;
    QVariant converted = value;
    // An INI file stores every scalar as text; a value that does not convert is absent.
    if (!converted.convert(QMetaType(type)))
        return std::nullopt;
    return converted;
}

std::optional<QString> Settings::string(const QString &key) const
{
    auto v = get(key, QMetaType::QString);
    return v ? std::optional(v->toString()) : std::nullopt;
}

std::optional<qint64> Settings::integer(const QString &key) const
{
    auto v = get(key, QMetaType::LongLong);
    return v ? std::optional(v->toLongLong()) : std::nullopt;
}

std::optional<double> Settings::number(const QString &key) const
{
    auto v = get(key, QMetaType::Double);
    return v ? std::optional(v->toDouble()) : std::nullopt;
}

std::optional<bool> Settings::boolean(const QString &key) const
{
    const QVariant value = m_store->value(key);
    if (!value.isValid())
        return std::nullopt;
    const QString text = value.toString();
    if (text == QLatin1StringView("true"))
        return true;
    if (text == QLatin1StringView("false"))
        return false;
    return std::nullopt;
}

std::optional<QByteArray> Settings::data(const QString &key) const
{
    const QVariant value = m_store->value(key);
    if (!value.isValid() || value.metaType().id() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QVariantMap> Settings::map(const QString &key) const
{
    const QVariant value = m_store->value(key);
    if (!value.isValid() || value.metaType().id() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

void Settings::put(const QString &key, const QVariant &value)
{
    m_store->setValue(key, value);
    if (m_watcher)
        m_seen.insert(key, m_store->value(key));
    Q_EMIT changed(key);
}

void Settings::setString(const QString &key, const QString &value) { put(key, value); }
void Settings::setInteger(const QString &key, qint64 value) { put(key, value); }
void Settings::setNumber(const QString &key, double value) { put(key, value); }
void Settings::setBoolean(const QString &key, bool value) { put(key, value); }
void Settings::setData(const QString &key, const QByteArray &value) { put(key, value); }
void Settings::setMap(const QString &key, const QVariantMap &value) { put(key, value); }

QList<int> Settings::unreadableLines(const QByteArray &text)
{
    QList<int> wrong;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8.decode(text);
    if (utf8.hasError() || text.contains('\0'))
        return {1};
    bool continued = false;
    int number = 0;
    for (const QStringView line : QStringView(decoded).split(u'\n')) {
        ++number;
        const QStringView trimmed = line.trimmed();
        const bool wasContinued = std::exchange(continued, trimmed.endsWith(u'\\'));
        if (wasContinued || trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[') && trimmed.endsWith(u']') && trimmed.size() > 2)
            continue;
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals > 0 && !trimmed.startsWith(u'['))
            continue;
        continued = false;
        wrong.append(number);
    }
    return wrong;
}

QVariantMap Settings::snapshot() const
{
    QVariantMap values;
    for (const QString &key : m_store->allKeys())
        values.insert(key, m_store->value(key));
    return values;
}

void Settings::followFile()
{
    if (m_watcher)
        return;
    m_seen = snapshot();
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    // An editor writes in steps (a temporary, a rename); read once it has finished.
    m_settle->setInterval(std::chrono::milliseconds(200));
    connect(m_settle, &QTimer::timeout, this, &Settings::reload);
    m_watcher = new QFileSystemWatcher(this);
    // The folder too: a save by rename replaces the file, and the watch on the old one ends.
    const QString file = m_store->fileName();
    m_watcher->addPath(QFileInfo(file).absolutePath());
    m_watcher->addPath(file);
    const auto changed = [this, file] {
        if (!m_watcher->files().contains(file) && QFile::exists(file))
            m_watcher->addPath(file);
        m_settle->start();
    };
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, changed);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, changed);
}

void Settings::reload()
{
    keepIfCorrupt(m_store->fileName());
    // Compared with what was last announced, not with the store: the store reads the file
    // again on its own whenever it writes back a change of this process.
    const QVariantMap before = m_seen;
    // Reads the file and writes back only what this process changed since.
    m_store->sync();
    const QVariantMap after = snapshot();
    m_seen = after;
    QStringList keys = before.keys() + after.keys();
    keys.removeDuplicates();
    // A value set here is held as its type until the store reads the file, which gives text.
    const auto same = [](const QVariant &a, const QVariant &b) {
        return a == b || (a.isValid() && b.isValid() && a.canConvert<QString>() && b.canConvert<QString>() &&
                          a.toString() == b.toString());
    };
    for (const QString &key : keys) {
        if (!same(before.value(key), after.value(key))) {
            qCInfo(lcCore, "setting %s changed in %s", qUtf8Printable(key), qUtf8Printable(m_store->fileName()));
            Q_EMIT changed(key);
        }
    }
}

bool Settings::sync()
{
    m_store->sync();
    // A format error is about the file as it was read (kept aside by then), not this write.
    return m_store->status() != QSettings::AccessError;
}

} // namespace kestrel
