#pragma once

#include <QString>

#include <optional>

namespace kestrel {

class Settings;

// A window's own storage: values that survive a relaunch which opens the window again, and
// that go when the user closes the window, so a window opened afresh starts from its defaults.
// Kept as one group of the settings store per window id.
class SceneStorage {
public:
    SceneStorage(Settings &settings, QString scene);

    std::optional<QString> string(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    void setString(const QString &key, const QString &value);
    void setBoolean(const QString &key, bool value);

    // The user closed the window: every value goes.
    void discard();

private:
    QString path(const QString &key) const;

    Settings &m_settings;
    QString m_group;
};

} // namespace kestrel
