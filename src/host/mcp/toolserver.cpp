#include "host/mcp/toolserver.h"

#include "host/mcp/mcpregistry.h"
#include "kit/core/background.h"
#include "kit/core/log.h"
#include "kit/core/timers.h"
#include "kit/mcp/mcphttplistener.h"
#include "kit/net/portholder.h"
#include "kit/wire/refusallog.h"

#include <QFileInfo>

namespace kestrel {

ToolServer::ToolServer(McpRegistry &registry, Timers *timers, QObject *parent)
    : QObject(parent), m_registry(registry), m_timers(timers),
      m_refusals(std::make_unique<Wire::RefusalLog>(lcTools(), timers))
{
}

ToolServer::~ToolServer()
{
    // Before the refusal log its callback writes to.
    delete m_listener.data();
}

Timers &ToolServer::timers() const { return m_timers ? *m_timers : Timers::system(); }

void ToolServer::registerEntry()
{
    if (m_registry.registerToolServer()) {
        if (QFileSystemWatcher *watch = m_configWatch) {
            // Its own signal may be what called: it goes once that returns.
            m_configWatch = nullptr;
            watch->deleteLater();
            // OpenCode read the file while it was broken: it connects the entry now.
            m_registry.reconnectToolServer();
        }
        return;
    }
    if (m_configWatch)
        return;
    // The folder too: an editor that saves by renaming replaces the file the watch was on.
    const QString file = m_registry.configPath();
    m_configWatch = new QFileSystemWatcher(this);
    m_configWatch->addPath(QFileInfo(file).absolutePath());
    m_configWatch->addPath(file);
    const auto retry = [this, file] {
        if (m_configWatch && !m_configWatch->files().contains(file) && QFileInfo::exists(file))
            m_configWatch->addPath(file);
        registerEntry();
    };
    connect(m_configWatch, &QFileSystemWatcher::fileChanged, this, retry);
    connect(m_configWatch, &QFileSystemWatcher::directoryChanged, this, retry);
}

void ToolServer::start()
{
    if (m_listener || m_retrying)
        return;
    const quint16 port = m_registry.toolServerPort();
    auto *listener = new McpHTTPListener(m_registry.makeToolServer(), port, QString(McpRegistry::toolServerPath),
                                         m_registry.token(), m_timers, this);
    listener->onState = [port, ran = false](const McpHTTPListener::State &state) mutable {
        switch (state.kind) {
        case McpHTTPListener::State::Kind::idle:
            break;
        case McpHTTPListener::State::Kind::ready:
            ran = true;
            qCInfo(lcTools, "serving management tools on %hu", port);
            break;
        case McpHTTPListener::State::Kind::failed:
            // A failed start is said below, with what it means; this is for a listener that ran.
            if (ran)
                qCCritical(lcTools, "tool server failed: %s", qUtf8Printable(state.message));
            break;
        }
    };
    listener->onRefused = [this](const QString &reason, const QString &address) {
        // Anyone on this machine can knock: a wrong token is worth attention, but only in
        // counts, so a flood of requests cannot flood the log.
        if (reason == McpHTTPListener::badToken)
            m_refusals->noteCritical(QStringLiteral("tool call refused: ") + reason, address);
        else
            m_refusals->note(QStringLiteral("tool call refused: ") + reason, address);
    };
    const auto started = listener->start();
    if (started) {
        m_listener = listener;
        setTaken(std::nullopt);
        // Only now: an entry naming a port we could not bind would send OpenCode, and the
        // token, to whoever holds it. Unchanged entries are left as they are.
        registerEntry();
        if (m_renewed) {
            // OpenCode may have given up on the old entry meanwhile: it connects the new one.
            m_renewed = false;
            m_registry.reconnectToolServer();
        }
        return;
    }
    delete listener;
    if (!started.error().addressInUse) {
        qCCritical(lcTools, "tool server setup failed: %s", qUtf8Printable(started.error().message));
        return;
    }
    if (!m_taken || m_taken->port != port) {
        setTaken(Taken{port, {}});
        reportTaken(port);
    }
    // Whoever holds the port may be sent the token by OpenCode: it must not stay valid.
    if (!m_renewed) {
        m_registry.renewToken();
        m_renewed = true;
    }
    m_retrying = true;
    QPointer<ToolServer> self(this);
    timers().after(retryDelay, this, [self] {
        if (!self)
            return;
        self->m_retrying = false;
        self->start();
    });
}

void ToolServer::setTaken(std::optional<Taken> taken)
{
    if (taken == m_taken)
        return;
    m_taken = std::move(taken);
    Q_EMIT takenChanged();
}

QCoro::Task<> ToolServer::reportTaken(quint16 port)
{
    QPointer<ToolServer> self(this);
    // It reads every descriptor of every process this user may see: never on the main thread.
    const std::optional<PortHolder> holder = co_await inBackground([port] { return PortHolder::find(port); });
    if (!self || !self->m_taken || self->m_taken->port != port)
        co_return;
    qCCritical(lcTools,
               "tool server port %hu is in use by %s: OpenCode can't reach Kestrel's tools until it is free "
               "(tried again every %lld s; McpToolServerPort in %s)",
               port, holder ? qUtf8Printable(holder->describe()) : "a process this user cannot see",
               qlonglong(std::chrono::duration_cast<std::chrono::seconds>(retryDelay).count()),
               qUtf8Printable(self->m_registry.settingsFile()));
    if (holder)
        self->setTaken(Taken{port, holder->describe()});
}

} // namespace kestrel
