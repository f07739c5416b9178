#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace kestrel {

struct SettingsRecovery;

// The program's preferences: strings, numbers, booleans and data under fixed key names,
// kept in one INI file under the XDG config folder. A file that does not read as INI is copied
// aside ("settings.ini.corrupt-<time>") and written anew from its readable lines of the keys
// Kestrel knows. Every value read from the file is checked against the settings schema; what
// does not pass, and a known key under the wrong group, is logged once and kept as a notice
// for the windows. Bound to the main thread.
class Settings : public QObject {
    Q_OBJECT
public:
    // What the file holds that Kestrel could not take as it stands.
    struct Notice {
        enum class Kind { unreadableFile, badValue, misplaced, unknown };
        Kind kind = Kind::badValue;
        QString key;
        QString text;  // one line, for the log and the windows
        QString brief; // for the tray, a line or two; empty when the tray need not say it
        bool operator==(const Notice &) const = default;
    };

    // A store over the given file; tests point it into a temporary folder.
    explicit Settings(const QString &filePath, QObject *parent = nullptr);
    ~Settings() override;

    // The process-wide store at $XDG_CONFIG_HOME/kestrel/settings.ini, made on first use.
    static Settings &shared();

    QString filePath() const;
    bool contains(const QString &key) const;
    void remove(const QString &key);
    // Every key under "group/".
    void removeGroup(const QString &group);

    // The value as the file holds it, unconverted; invalid when absent.
    QVariant raw(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> number(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    // A dictionary as stored; its values keep their own types, for the caller to check.
    std::optional<QVariantMap> map(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setInteger(const QString &key, qint64 value);
    void setNumber(const QString &key, double value);
    void setBoolean(const QString &key, bool value);
    void setData(const QString &key, const QByteArray &value);
    void setMap(const QString &key, const QVariantMap &value);

    // Reads the file again whenever another program changes it (a person in an editor), and
    // announces each key whose value changed. Off until asked: each store that follows its file
    // holds a watch of the system's.
    void followFile();
    // Reads the file again now, as followFile does on a change.
    void reload();

    // Whether the text reads as an INI file; the 1-based numbers of the lines that do not.
    static QList<int> unreadableLines(const QByteArray &text);

    // What the file held at the last reading that Kestrel could not take as it stands: the
    // unreadable file first, then the keys by name.
    const QList<Notice> &notices() const { return m_notices; }

    // Writes pending changes to disk now (they are also written on destruction); false when
    // the file could not be written.
    bool sync();

Q_SIGNALS:
    void changed(const QString &key);
    // A key changed in the file by another program (after changed()).
    void changedInFile(const QString &key);
    void noticesChanged();

private:
    void put(const QString &key, const QVariant &value);
    std::optional<QVariant> get(const QString &key, QMetaType::Type type) const;

    QVariantMap snapshot() const;
    // Checks every key of the file against the schema; logs what was not noticed before.
    void review();
    void noteRecovery(const SettingsRecovery &recovery);

    std::unique_ptr<QSettings> m_store;
    QVariantMap m_seen; // while following the file: the values last announced
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_settle = nullptr;
    std::optional<Notice> m_unreadable; // the last recovery of this run
    QList<Notice> m_notices;
};

} // namespace kestrel
