#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QFileSystemWatcher;

namespace kestrel {

// Finds the services of one type on the local network through the Avahi daemon, or, when
// no daemon answers, in the folder registry that every Kestrel on this machine lists
// itself in when it cannot advertise. Bound to the thread that made it; Avahi's own
// thread only hands results back.
class DnsSdBrowser : public QObject {
    Q_OBJECT
public:
    enum class Backend { none, avahi, folder };
    enum class Mode { automatic, folderOnly };

    // One service, resolved to where a connection goes.
    struct Endpoint {
        QString name;
        QString host; // an address
        quint16 port = 0;
        bool thisMachine = false; // advertised by a process on this machine
        bool operator==(const Endpoint &) const = default;
    };

    explicit DnsSdBrowser(Mode mode, QString registryFolder, QObject *parent = nullptr);
    ~DnsSdBrowser() override;

    // Starts browsing; results come through resultsChanged, never from inside this call.
    void start(const QString &type);
    // Stops browsing; nothing is reported afterwards.
    void cancel();

    Backend backend() const { return m_backend; }
    const QList<Endpoint> &results() const { return m_results; }

Q_SIGNALS:
    // The whole current set, in the order services were found, each time it changes.
    void resultsChanged(const QList<kestrel::DnsSdBrowser::Endpoint> &results);

private:
    struct Avahi;
    friend struct Avahi;

    bool startAvahi();
    void startFolder();
    void readFolder();
    void setResults(QList<Endpoint> results);

    Mode m_mode;
    QString m_folder;
    QString m_type;
    Backend m_backend = Backend::none;
    quint64 m_generation = 0;
    QList<Endpoint> m_results;
    std::unique_ptr<Avahi> m_avahi;
    QFileSystemWatcher *m_watcher = nullptr;
};

} // namespace kestrel
