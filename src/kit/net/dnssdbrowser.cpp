/*
 * Browses for services of one type, through Avahi when its client and browser can be set up,
 * otherwise by watching the folder registry. On the Avahi side a new service starts a resolver,
 * the answers gather in one list, and reportIfSettled() sends a copy to the browser's thread once
 * none is outstanding. On the folder side a directory change reads the registry afresh. Both ways
 * meet in setResults(), which signals only a list that differs from the last one. start() cancels
 * first, and cancel() raises m_generation so that queued results of an older search are dropped.
 */
#include "kit/net/dnssdbrowser.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/net/dnssd.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QHostAddress>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

namespace kestrel {

// The Avahi side runs on Avahi's own thread and touches only this struct; each time the
// set of resolved services settles it hands a copy to the browser's thread.
struct DnsSdBrowser::Avahi {
    struct Found {
        QString key; // one service is seen once per interface and protocol
        DnsSdBrowser::Endpoint endpoint;
    };

    DnsSdBrowser *owner = nullptr;
    quint64 generation = 0;
    QByteArray type;
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiServiceBrowser *browser = nullptr;
    QList<Found> found;
    int resolving = 0;

    ~Avahi()
    {
        // The callbacks use this struct, so their thread has to stop before the client and its
        // resolvers are freed.
        if (poll)
            avahi_threaded_poll_stop(poll);
        if (client)
            avahi_client_free(client); // frees the browser and resolvers with it
        if (poll)
            avahi_threaded_poll_free(poll);
    }

    static QString keyOf(AvahiIfIndex interface, AvahiProtocol protocol, const char *name)
    {
        // Interface 2, IPv4 (protocol 0) and name "desk" give "2/0/desk"; the IPv6 sighting on the
        // same interface gets "2/1/desk".
        return QString::number(interface) + u'/' + QString::number(protocol) + u'/' + QString::fromUtf8(name);
    }

    // Reported once no resolution is outstanding, so services found together arrive together.
    void reportIfSettled()
    {
        if (resolving > 0)
            return;
        QList<DnsSdBrowser::Endpoint> endpoints;
        // One endpoint is kept per name, the first in the list: "desk" resolved over both IPv4 and
        // IPv6 is reported once, with whichever address was stored first.
        for (const Found &f : found) {
            const bool seen = std::any_of(endpoints.cbegin(), endpoints.cend(),
                                          [&](const DnsSdBrowser::Endpoint &e) { return e.name == f.endpoint.name; });
            if (!seen)
                endpoints.append(f.endpoint);
        }
        // The endpoints and the generation are copied into the call, so it does not touch this
        // struct, which may be gone by then.
        QMetaObject::invokeMethod(
            owner,
            [o = owner, g = generation, endpoints] {
                if (o->m_generation == g)
                    o->setResults(endpoints);
            },
            Qt::QueuedConnection);
    }

    void failed(const char *what, int error)
    {
        qCWarning(lcDiscovery, "Avahi %s: %s", what, avahi_strerror(error));
        // What was found stays; nothing more will come.
        resolving = 0;
        reportIfSettled();
    }

    static void browsed(AvahiServiceBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                        AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<Avahi *>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            // The count goes up only if a resolver was made, since it is the resolver's callback
            // that brings it down again.
            if (avahi_service_resolver_new(self->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), &Avahi::resolved, self))
                ++self->resolving;
            break;
        case AVAHI_BROWSER_REMOVE: {
            // Only the sighting on this interface and protocol goes; a service still seen on
            // another one stays listed under its name.
            const QString key = keyOf(interface, protocol, name);
            self->found.removeIf([&](const Found &f) { return f.key == key; });
            self->reportIfSettled();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->failed("browsing", avahi_client_errno(avahi_service_browser_get_client(b)));
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            break;
        }
    }

    static void resolved(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char *name, const char *, const char *, const char *,
                         const AvahiAddress *address, uint16_t port, AvahiStringList *, AvahiLookupResultFlags flags,
                         void *userdata)
    {
        auto *self = static_cast<Avahi *>(userdata);
        // A resolution that fails adds nothing but still reaches the count below, so one silent
        // service does not hold back the rest.
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            QHostAddress host(QString::fromLatin1(text));
            // A link-local IPv6 address only means something on its own interface.
            char interfaceName[IF_NAMESIZE];
            // The scope id becomes part of the toString() text below, so whoever receives the
            // endpoint knows which interface to use.
            if (host.protocol() == QAbstractSocket::IPv6Protocol && host.isLinkLocal()
                && ::if_indextoname(unsigned(interface), interfaceName))
                host.setScopeId(QString::fromLatin1(interfaceName));
            const QString key = keyOf(interface, protocol, name);
            self->found.removeIf([&](const Found &f) { return f.key == key; });
            self->found.append(Found{key,
                                     {QString::fromUtf8(name), host.toString(), quint16(port),
                                      (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0}});
        }
        // One answer is enough: the resolver is freed here, or it could call back again and lower
        // the count twice.
        avahi_service_resolver_free(r);
        --self->resolving;
        self->reportIfSettled();
    }

    static void clientChanged(AvahiClient *, AvahiClientState state, void *userdata)
    {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<Avahi *>(userdata)->failed("client", AVAHI_ERR_DISCONNECTED);
    }

};

DnsSdBrowser::DnsSdBrowser(Mode mode, QString registryFolder, QObject *parent)
    : QObject(parent), m_mode(mode), m_folder(std::move(registryFolder))
{
}

DnsSdBrowser::~DnsSdBrowser() { cancel(); }

void DnsSdBrowser::start(const QString &type)
{
    cancel();
    m_type = type;
    if (m_mode == Mode::automatic && startAvahi()) {
        m_backend = Backend::avahi;
        return;
    }
    startFolder();
}

// The last results stay in m_results, so a following start() that finds the same list signals
// nothing.
void DnsSdBrowser::cancel()
{
    ++m_generation;
    m_avahi.reset();
    delete m_watcher;
    m_watcher = nullptr;
    m_backend = Backend::none;
}

bool DnsSdBrowser::startAvahi()
{
    auto avahi = std::make_unique<Avahi>();
    avahi->owner = this;
    avahi->generation = m_generation;
    avahi->type = m_type.toUtf8();
    avahi->poll = avahi_threaded_poll_new();
    if (!avahi->poll)
        return false;
    int error = 0;
    avahi->client = avahi_client_new(avahi_threaded_poll_get(avahi->poll), AvahiClientFlags(0), &Avahi::clientChanged,
                                     avahi.get(), &error);
    if (!avahi->client) {
        qCDebug(lcDiscovery, "Avahi: %s; browsing the folder registry", avahi_strerror(error));
        return false;
    }
    // The browser is made before the poll thread starts, so nothing else is using the client and
    // no lock is needed.
    avahi->browser = avahi_service_browser_new(avahi->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               avahi->type.constData(), nullptr, AvahiLookupFlags(0), &Avahi::browsed,
                                               avahi.get());
    if (!avahi->browser) {
        qCWarning(lcDiscovery, "Avahi browser: %s", avahi_strerror(avahi_client_errno(avahi->client)));
        return false;
    }
    if (avahi_threaded_poll_start(avahi->poll) < 0)
        return false;
    m_avahi = std::move(avahi);
    return true;
}

void DnsSdBrowser::startFolder()
{
    m_backend = Backend::folder;
    // The folder has to exist before the watcher is made, since QFileSystemWatcher cannot watch a
    // missing path.
    std::ignore = files::makeFolder(m_folder);
    // A Kestrel that starts while we browse adds its file; the folder tells us.
    m_watcher = new QFileSystemWatcher(QStringList{m_folder}, this);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &DnsSdBrowser::readFolder);
    // The first read is queued so that its results do not arrive inside start(); the generation
    // check drops it if the search was cancelled meanwhile.
    QMetaObject::invokeMethod(
        this, [this, g = m_generation] { if (m_generation == g) readFolder(); }, Qt::QueuedConnection);
}

void DnsSdBrowser::readFolder()
{
    QList<Endpoint> endpoints;
    // Every entry was written by a process on this machine, which loopback reaches.
    for (const DnsSdRegistry::Service &service : DnsSdRegistry::browse(m_folder, m_type))
        endpoints.append(Endpoint{service.name, QStringLiteral("127.0.0.1"), service.port, true});
    setResults(std::move(endpoints));
}

void DnsSdBrowser::setResults(QList<Endpoint> results)
{
    // An unrelated change in the folder, or a second sighting of a known service, can give the
    // same list again; receivers are then left alone.
    if (results == m_results)
        return;
    m_results = std::move(results);
    Q_EMIT resultsChanged(m_results);
}

} // namespace kestrel
