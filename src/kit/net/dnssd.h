#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace kestrel {

// Advertises one service on the local network through the Avahi daemon. Where no daemon
// answers, the service is written into a folder registry instead, which clients on this
// machine browse the same way; the first such fallback in a process is logged.
// Bound to the thread that made it (Avahi's own thread only hands results back).
class DnsSdPublisher : public QObject {
    Q_OBJECT
public:
    enum class Backend { none, avahi, folder };
    // `automatic` tries Avahi first; `folderOnly` never asks the daemon.
    enum class Mode { automatic, folderOnly };

    explicit DnsSdPublisher(Mode mode = Mode::automatic, QString registryFolder = defaultRegistryFolder(),
                            QObject *parent = nullptr);
    ~DnsSdPublisher() override;

    // $XDG_CACHE_HOME/kestrel/services
    static QString defaultRegistryFolder();

    // Advertises `type` (such as "_kestrelapp._tcp") on `port` under this machine's host
    // name, replacing whatever this publisher advertised before.
    void publish(const QString &type, quint16 port);
    // Takes the advertisement down; nothing happens when there is none.
    void withdraw();

    Backend backend() const { return m_backend; }
    // The name the service is advertised under (Avahi may pick another after a collision).
    QString serviceName() const { return m_name; }

Q_SIGNALS:
    void backendChanged(kestrel::DnsSdPublisher::Backend backend);

private:
    struct Avahi;
    friend struct Avahi;

    bool startAvahi();
    void useFolder(const QString &reason);
    void setBackend(Backend backend);

    Mode m_mode;
    QString m_folder;
    QString m_type;
    quint16 m_port = 0;
    QString m_name;
    QString m_entryPath;
    Backend m_backend = Backend::none;
    quint64 m_generation = 0;
    std::unique_ptr<Avahi> m_avahi;
};

// The folder registry: one small JSON file per advertised service.
namespace DnsSdRegistry {

struct Service {
    QString name;
    QString type;
    QString host; // the advertiser's host name; clients on this machine use loopback
    quint16 port = 0;
    qint64 pid = 0;
    bool operator==(const Service &) const = default;
};

// The services of `type` whose advertising process still runs; unreadable files are skipped.
QList<Service> browse(const QString &folder, const QString &type);

// Removes the entries a killed advertiser left: only files named as a publisher names them
// ("<name>.<pid>.<port>.json"), of this user, whose own pid matches the name and no longer runs.
// Returns how many went.
int removeDeadEntries(const QString &folder);

} // namespace DnsSdRegistry

} // namespace kestrel
