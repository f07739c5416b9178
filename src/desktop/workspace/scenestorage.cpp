/*
 * Puts a group built once from the window's id in front of each key and hands the call to the
 * shared settings store, so two windows can use the same key without meeting.
 */
#include "desktop/workspace/scenestorage.h"

#include "kit/core/settings.h"

namespace kestrel {

SceneStorage::SceneStorage(Settings &settings, QString scene)
    : m_settings(settings), m_group(QStringLiteral("scenes/") + scene)
{
}

// Key "tab" of scene "a1" becomes "scenes/a1/tab".
QString SceneStorage::path(const QString &key) const { return m_group + u'/' + key; }

std::optional<QString> SceneStorage::string(const QString &key) const { return m_settings.string(path(key)); }

std::optional<bool> SceneStorage::boolean(const QString &key) const { return m_settings.boolean(path(key)); }

void SceneStorage::setString(const QString &key, const QString &value) { m_settings.setString(path(key), value); }

void SceneStorage::setBoolean(const QString &key, bool value) { m_settings.setBoolean(path(key), value); }

void SceneStorage::discard() { m_settings.removeGroup(m_group); }

} // namespace kestrel
