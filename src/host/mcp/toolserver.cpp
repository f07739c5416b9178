#include "host/mcp/toolserver.h"

#include "host/mcp/mcpregistry.h"
#include "kit/core/log.h"
#include "kit/core/timers.h"
#include "kit/mcp/mcphttplistener.h"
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
    listener->onState = [port](const McpHTTPListener::State &state) {
        switch (state.kind) {
        case McpHTTPListener::State::Kind::idle:
            break;
        case McpHTTPListener::State::Kind::ready:
            qCInfo(lcTools, "serving management tools on %hu", port);
            break;
        case McpHTTPListener::State::Kind::failed:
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
    qCCritical(lcTools, "tool server setup failed: %s", qUtf8Printable(started.error().message));
    delete listener;
    if (!started.error().addressInUse)
        return;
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

} // namespace kestrel
