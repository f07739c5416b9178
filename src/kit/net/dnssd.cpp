/*
 * Publishes a service through Avahi when its client can be set up, and otherwise as a JSON file in
 * a folder that processes on the same machine read. publish() first withdraws, then tries
 * startAvahi() and falls back to useFolder(); an Avahi failure that shows up later takes the same
 * fallback through a queued call. withdraw() raises m_generation, and queued outcomes carry the
 * number they started with, so a late one from a replaced advertisement is ignored. The registry
 * functions at the end read the files back and delete those whose process has gone.
 */
#include "kit/net/dnssd.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace kestrel {

namespace {

std::atomic<bool> s_fallbackLogged{false};

QString hostName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("Kestrel") : name;
}

// A file name that cannot leave the registry folder, whatever the host is called. The port
// tells apart two servers of one process (two instances in one test).
QString entryFileName(const QString &name, const QString &type, qint64 pid, quint16 port)
{
    // Host "my/pc", type "_a._tcp", pid 42 and port 8080 give "my_pc._a._tcp.42.8080.json";
    // removeDeadEntries() takes pid and port back out of that ending.
    QString safe;
    const QString full = name + u'.' + type;
    for (const QChar c : full)
        safe.append(c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.' ? c : QChar(u'_'));
    return safe + u'.' + QString::number(pid) + u'.' + QString::number(port) + QStringLiteral(".json");
}

bool processRuns(qint64 pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // may not be signalled by this user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

// The Avahi side runs on Avahi's own thread; it touches only this struct and hands every
// outcome to the publisher's thread through queued calls.
struct DnsSdPublisher::Avahi {
    DnsSdPublisher *owner = nullptr;
    quint64 generation = 0; // outcomes of an advertisement already replaced are dropped
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    QByteArray type;
    quint16 port = 0;
    char *name = nullptr;

    ~Avahi()
    {
        // The thread stops first, so no callback can run while the client is freed; the poll
        // object goes last because the client was built on it.
        if (poll)
            avahi_threaded_poll_stop(poll);
        if (client)
            avahi_client_free(client); // frees the group with it
        if (poll)
            avahi_threaded_poll_free(poll);
        avahi_free(name);
    }

    void report(QString reason)
    {
        // The lambda copies owner and generation instead of this, since the struct may be gone by
        // the time the call is delivered.
        QMetaObject::invokeMethod(
            owner,
            [o = owner, g = generation, reason] {
                if (o->m_generation == g)
                    o->useFolder(reason);
            },
            Qt::QueuedConnection);
    }

    // Runs whenever the client reaches the running state and again after a collision; the name is
    // kept between runs, so a rename lasts. It works on c because the client member is still null
    // when the first callback comes from inside avahi_client_new.
    void addService(AvahiClient *c)
    {
        if (!name)
            name = avahi_strdup(avahi_client_get_host_name(c));
        if (!group)
            group = avahi_entry_group_new(c, &Avahi::groupChanged, this);
        if (!group) {
            report(QString::fromUtf8(avahi_strerror(avahi_client_errno(c))));
            return;
        }
        if (!avahi_entry_group_is_empty(group))
            return;
        const int error = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                        name, type.constData(), nullptr, nullptr, port, nullptr);
        // This collision is with a service on this same machine and shows at once; one with
        // another host arrives later through groupChanged().
        if (error == AVAHI_ERR_COLLISION) {
            rename();
            return addService(c);
        }
        // When only the commit failed, error holds no failure code, so the reason is asked of the
        // client.
        if (error < 0 || avahi_entry_group_commit(group) < 0)
            report(QString::fromUtf8(avahi_strerror(error < 0 ? error : avahi_client_errno(c))));
    }

    void rename()
    {
        // The new name is made from the old one, so the old is freed only afterwards; "desk"
        // becomes "desk #2".
        char *next = avahi_alternative_service_name(name);
        avahi_free(name);
        name = next;
    }

    static void clientChanged(AvahiClient *c, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<Avahi *>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->addService(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is in dispute or still being registered, so the group is emptied; the
            // next running state adds the service again.
            if (self->group)
                avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            self->report(QString::fromUtf8(avahi_strerror(avahi_client_errno(c))));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata)
    {
        auto *self = static_cast<Avahi *>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: {
            // The name is copied here on Avahi's thread, since a later collision could free it
            // before the queued call runs.
            const QString established = QString::fromUtf8(self->name);
            QMetaObject::invokeMethod(
                self->owner,
                [o = self->owner, g = self->generation, established] {
                    if (o->m_generation != g)
                        return;
                    o->m_name = established;
                    o->setBackend(Backend::avahi);
                    qCInfo(lcServer, "advertised as '%s' through Avahi", qUtf8Printable(established));
                },
                Qt::QueuedConnection);
            break;
        }
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            // The reset empties the group; without it addService() would return early and the new
            // name would not be announced.
            avahi_entry_group_reset(g);
            self->addService(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->report(QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g)))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }
};

DnsSdPublisher::DnsSdPublisher(Mode mode, QString registryFolder, QObject *parent)
    : QObject(parent), m_mode(mode), m_folder(std::move(registryFolder))
{
}

DnsSdPublisher::~DnsSdPublisher() { withdraw(); }

QString DnsSdPublisher::defaultRegistryFolder() { return paths::cacheDir() + QStringLiteral("/services"); }

void DnsSdPublisher::publish(const QString &type, quint16 port)
{
    withdraw();
    m_type = type;
    m_port = port;
    m_name = hostName();
    if (m_mode == Mode::automatic && startAvahi())
        return;
    // An empty reason tells useFolder() that the folder was chosen on purpose, so no warning is
    // logged.
    useFolder(m_mode == Mode::automatic ? QStringLiteral("no Avahi daemon answers") : QString());
}

// True means only that the client was set up; the real outcome comes later, through groupChanged()
// or report(). On an early return the local unique_ptr tears down whatever was created.
bool DnsSdPublisher::startAvahi()
{
    auto avahi = std::make_unique<Avahi>();
    avahi->owner = this;
    avahi->generation = m_generation;
    avahi->type = m_type.toUtf8();
    avahi->port = m_port;
    avahi->poll = avahi_threaded_poll_new();
    if (!avahi->poll)
        return false;
    int error = 0;
    // The callback may already run inside avahi_client_new, on this thread.
    avahi->client = avahi_client_new(avahi_threaded_poll_get(avahi->poll), AvahiClientFlags(0), &Avahi::clientChanged,
                                     avahi.get(), &error);
    if (!avahi->client) {
        qCDebug(lcServer, "Avahi: %s", avahi_strerror(error));
        return false;
    }
    if (avahi_threaded_poll_start(avahi->poll) < 0)
        return false;
    m_avahi = std::move(avahi);
    return true;
}

void DnsSdPublisher::useFolder(const QString &reason)
{
    if (m_type.isEmpty())
        return;
    m_avahi.reset();
    // The reason is tested first, so a folder chosen on purpose does not use up the one warning.
    if (!reason.isEmpty() && !s_fallbackLogged.exchange(true))
        qCWarning(lcServer, "%s is not advertised on the network (%s); listed in %s only", qUtf8Printable(m_type),
                  qUtf8Printable(reason), qUtf8Printable(m_folder));
    m_name = hostName();
    const qint64 pid = ::getpid();
    const QString path = m_folder + u'/' + entryFileName(m_name, m_type, pid, m_port);
    const QJsonObject entry{{QStringLiteral("name"), m_name},
                            {QStringLiteral("type"), m_type},
                            {QStringLiteral("host"), m_name},
                            {QStringLiteral("port"), int(m_port)},
                            {QStringLiteral("pid"), pid}};
    if (auto written = files::writeFile(path, QJsonDocument(entry).toJson(QJsonDocument::Compact)); !written) {
        qCWarning(lcServer, "could not list %s in %s: %s", qUtf8Printable(m_type), qUtf8Printable(m_folder),
                  qUtf8Printable(written.error().message));
        setBackend(Backend::none);
        return;
    }
    // Remembered only after a successful write, so withdraw() has a file to delete only when this
    // publisher wrote one.
    m_entryPath = path;
    setBackend(Backend::folder);
}

void DnsSdPublisher::withdraw()
{
    ++m_generation;
    m_avahi.reset();
    if (!m_entryPath.isEmpty())
        QFile::remove(m_entryPath);
    m_entryPath.clear();
    m_type.clear();
    setBackend(Backend::none);
}

void DnsSdPublisher::setBackend(Backend backend)
{
    if (m_backend == backend)
        return;
    m_backend = backend;
    Q_EMIT backendChanged(backend);
}

namespace DnsSdRegistry {

QList<Service> browse(const QString &folder, const QString &type)
{
    QList<Service> out;
    const QDir dir(folder);
    // Sorting by name gives an unchanged set of entries the same order each time, so the browser's
    // comparison with its last results sees no change.
    for (const QString &fileName : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(fileName));
        // An entry is a few dozen bytes; anything large is not ours.
        if (file.size() > 4096 || !file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        Service service{o.value(u"name").toString(), o.value(u"type").toString(), o.value(u"host").toString(),
                        quint16(o.value(u"port").toInt()), qint64(o.value(u"pid").toDouble())};
        // Read again at full width because the cast above wraps: 70000 would pass as 4464. A
        // missing or non-numeric port becomes -1 and is rejected.
        const int port = o.value(u"port").toInt(-1);
        if (service.type != type || port <= 0 || port > 65535 || !processRuns(service.pid))
            continue;
        out.append(service);
    }
    return out;
}

int removeDeadEntries(const QString &folder)
{
    // The greedy start lets a name contain dots and digits, and the last two numbers are still
    // taken as pid and port.
    static const QRegularExpression entryName(QStringLiteral(R"(^.+\.(\d{1,10})\.(\d{1,5})\.json$)"));
    int removed = 0;
    const QDir dir(folder);
    for (const QFileInfo &info : dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch match = entryName.match(info.fileName());
        // A link or another user's file is never ours to remove.
        if (!match.hasMatch() || info.isSymLink() || info.ownerId() != ::getuid() || info.size() > 4096)
            continue;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        const qint64 pid = match.captured(1).toLongLong();
        // The pid and port inside must agree with the file name, so a file that merely has a
        // matching name is kept.
        if (qint64(o.value(u"pid").toDouble()) != pid || o.value(u"port").toInt() != match.captured(2).toInt() ||
            processRuns(pid))
            continue;
        if (QFile::remove(info.filePath()))
            ++removed;
    }
    return removed;
}

} // namespace DnsSdRegistry

} // namespace kestrel
