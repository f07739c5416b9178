#include "kit/core/settings.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/paths.h"
#include "kit/core/settingsrecovery.h"
#include "kit/core/settingsschema.h"

#include <QFileSystemWatcher>
#include <QTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

namespace {

using namespace Qt::StringLiterals;

// Settings name paired devices and tokens: a new file is made owner-only here, and the
// store's own atomic rewrites keep the mode of the file they replace.
void makeOwnerOnly(const QString &filePath)
{
    std::ignore = files::makeFolder(QFileInfo(filePath).absolutePath());
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Where a known key goes, for a person moving it there: "[General]", "[scenes] as a\b".
QString placeOf(const QString &name)
{
    const QString group = SettingsSchema::groupOf(name);
    if (group == u"General")
        return u"[General]"_s;
    return u'[' + group + u"] as "_s + name.mid(group.size() + 1).replace(u'/', u'\\');
}

// The known key a misplaced one was meant to be: the same last name under another group.
const SettingsSchema::Key *meantKey(const QString &name)
{
    const QString leaf = name.mid(name.lastIndexOf(u'/') + 1);
    for (const SettingsSchema::Key &key : SettingsSchema::keys()) {
        if (key.name.endsWith(u'*'))
            continue;
        const QString known(key.name);
        if (known.mid(known.lastIndexOf(u'/') + 1) == leaf)
            return &key;
    }
    return nullptr;
}

} // namespace

Settings::Settings(const QString &filePath, QObject *parent) : QObject(parent)
{
    // Before the store reads it: a broken line would change how the lines after it are read.
    const std::optional<SettingsRecovery> recovery = SettingsFile::recover(filePath);
    makeOwnerOnly(filePath);
    m_store = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    if (recovery)
        noteRecovery(*recovery);
    review();
}

void Settings::noteRecovery(const SettingsRecovery &recovery)
{
    const QString file = m_store->fileName();
    m_unreadable = Notice{Notice::Kind::unreadableFile, {}, recovery.text(file), recovery.brief(file)};
}

void Settings::review()
{
    const QString file = m_store->fileName();
    QList<Notice> found;
    if (m_unreadable)
        found.append(*m_unreadable);
    for (const QString &name : m_store->allKeys()) {
        const QVariant value = m_store->value(name);
        if (const SettingsSchema::Key *key = SettingsSchema::find(name)) {
            const std::optional<QString> why = SettingsSchema::problem(*key, value);
            if (!why)
                continue;
            // Values of the kinds a person types are shown; stored lists and secrets never.
            const bool shown = !key->secret && key->kind != SettingsSchema::Kind::data &&
                               key->kind != SettingsSchema::Kind::map;
            const QString given = shown ? name + u'=' + logText(SettingsSchema::textOf(value), 80) : name;
            found.append({Notice::Kind::badValue, name,
                          given + u" in "_s + file + u' ' + *why + u"; Kestrel goes by "_s + QString(key->fallback) +
                              u" instead"_s,
                          {}});
        } else if (const SettingsSchema::Key *meant = meantKey(name)) {
            const QString leaf = QString(meant->name).mid(QString(meant->name).lastIndexOf(u'/') + 1);
            found.append({Notice::Kind::misplaced, name,
                          leaf + u" is under ["_s + SettingsSchema::groupOf(name) + u"] in "_s + file +
                              u", where Kestrel does not read it; move it under "_s + placeOf(meant->name),
                          {}});
        } else {
            const QString group = SettingsSchema::groupOf(name);
            const QString where = group == u"General" ? name
                                                      : name.mid(group.size() + 1).replace(u'/', u'\\') +
                                                            u" (under ["_s + group + u"])"_s;
            found.append({Notice::Kind::unknown, name,
                          where + u" in "_s + file + u" is not a setting Kestrel knows; it is ignored"_s, {}});
        }
    }
    if (found == m_notices)
        return;
    for (const Notice &notice : std::as_const(found)) {
        if (!m_notices.contains(notice))
            qCWarning(lcCore, "%s", qUtf8Printable(notice.text));
    }
    m_notices = std::move(found);
    Q_EMIT noticesChanged();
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

QVariant Settings::raw(const QString &key) const { return m_store->value(key); }

std::optional<QVariant> Settings::get(const QString &key, QMetaType::Type type) const
{
    const QVariant value = m_store->value(key);
    if (!value.isValid())
        return std::nullopt;
    // A value typed with commas reads as a list; as text it is what was typed.
    QVariant converted = type == QMetaType::QString ? QVariant(SettingsSchema::textOf(value)) : value;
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

QList<int> Settings::unreadableLines(const QByteArray &text) { return SettingsFile::unreadableLines(text); }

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
    if (const std::optional<SettingsRecovery> recovery = SettingsFile::recover(m_store->fileName()))
        noteRecovery(*recovery);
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
    QStringList edited;
    for (const QString &key : keys) {
        if (!same(before.value(key), after.value(key))) {
            // A key Kestrel does not know is no setting that changed: the review says what it is.
            if (const SettingsSchema::Key *known = SettingsSchema::find(key)) {
                const bool atStart = known->applies == SettingsSchema::Applies::atStart;
                qCInfo(lcCore, "setting %s changed in %s%s", qUtf8Printable(key), qUtf8Printable(m_store->fileName()),
                       atStart ? "; it takes effect after a restart of Kestrel" : "");
            }
            edited.append(key);
        }
    }
    review();
    for (const QString &key : std::as_const(edited)) {
        Q_EMIT changed(key);
        Q_EMIT changedInFile(key);
    }
}

bool Settings::sync()
{
    m_store->sync();
    // A format error is about the file as it was read (kept aside by then), not this write.
    return m_store->status() != QSettings::AccessError;
}

} // namespace kestrel
