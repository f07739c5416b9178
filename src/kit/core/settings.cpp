#include "kit/core/settings.h"

#include "kit/core/filemodes.h"
#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

namespace {

// Settings name paired devices and tokens: a new file is made owner-only here, and the
// store's own atomic rewrites keep the mode of the file they replace.
const QString &ownerOnly(const QString &filePath)
{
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
    Q_EMIT changed(key);
}

void Settings::setString(const QString &key, const QString &value) { put(key, value); }
void Settings::setInteger(const QString &key, qint64 value) { put(key, value); }
void Settings::setNumber(const QString &key, double value) { put(key, value); }
void Settings::setBoolean(const QString &key, bool value) { put(key, value); }
void Settings::setData(const QString &key, const QByteArray &value) { put(key, value); }
void Settings::setMap(const QString &key, const QVariantMap &value) { put(key, value); }

bool Settings::sync()
{
    m_store->sync();
    return m_store->status() == QSettings::NoError;
}

} // namespace kestrel
