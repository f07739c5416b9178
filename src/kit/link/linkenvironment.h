#pragma once

#include "kit/core/timers.h"
#include "kit/link/nopunchedpath.h"
#include "kit/link/refusalmemory.h"
#include "kit/net/dnssdbrowser.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class PairingStore;

// What a companion link takes from its surroundings: the stores it reads keys from, the
// port of this machine's server, discovery, the punched path, and time. The standard one
// serves the app; tests build their own.
class LinkEnvironment {
public:
    // pairing may be null: then no paired Mac can be reached.
    explicit LinkEnvironment(PairingStore *pairing, Timers &timers = Timers::system());
    ~LinkEnvironment();

    // Over the shared paired-peer store; the loopback port from the ServerPort setting.
    static std::shared_ptr<LinkEnvironment> standard();

    PairingStore *pairing() const { return m_pairing; }
    Timers &timers() const { return m_timers; }
    RefusalMemory &refusals() const { return *m_refusals; }

    // The port this machine's server listens on; loopback links dial it, and discovery
    // passes over this machine's own advertisement on it.
    std::function<quint16()> serverPort;
    // Why this machine's own server is not the one on serverPort (it failed to listen, it is
    // paused): a loopback link says so instead of dialling whatever else may listen there.
    std::function<std::optional<QString>()> loopbackUnavailable;
    // Set where this machine's own server holds the loopback key and so never refuses it: a
    // refusal then came from another program on the port, and the link says that instead.
    bool loopbackRefusalIsAStranger = false;
    std::function<std::unique_ptr<DnsSdBrowser>()> makeBrowser;
    std::shared_ptr<PunchedPath> punched;
    // The name this device gives when it authenticates.
    QString deviceName;

private:
    QPointer<PairingStore> m_pairing;
    Timers &m_timers;
    std::unique_ptr<RefusalMemory> m_refusals;
};

} // namespace kestrel
