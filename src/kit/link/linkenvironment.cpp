/*
 * Assembles what links share: the server port, the browser maker, the punched path and the memory
 * of refusals. The constructor fills in defaults, and standard() then replaces the port and the
 * punched path.
 */
#include "kit/link/linkenvironment.h"

#include "kit/core/settings.h"
#include "kit/net/dnssd.h"
#include "kit/pairing/pairing.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchclient.h"
#include "kit/wire/constants.h"
#include "kit/wire/serverport.h"

namespace kestrel {

// The refusal memory is the context of the connection below, so the raw pointer in the closure is
// not used once that memory is gone. Without a pairing store nothing clears it from here.
LinkEnvironment::LinkEnvironment(PairingStore *pairing, Timers &timers)
    : serverPort([] { return Wire::port; }),
      makeBrowser([] {
          return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::automatic,
                                                DnsSdPublisher::defaultRegistryFolder());
      }),
      punched(std::make_shared<NoPunchedPath>()), deviceName(Pairing::deviceName()), m_pairing(pairing),
      m_timers(timers), m_refusals(std::make_unique<RefusalMemory>(timers))
{
    // A Mac refuses a device it does not know; after pairing again it may well know it.
    if (pairing)
        QObject::connect(pairing, &PairingStore::changed, m_refusals.get(), [r = m_refusals.get()] { r->clear(); });
}

LinkEnvironment::~LinkEnvironment() = default;

std::shared_ptr<LinkEnvironment> LinkEnvironment::standard()
{
    auto env = std::make_shared<LinkEnvironment>(&PairingStore::shared());
    // The settings are asked at each call rather than once here.
    env->serverPort = [] { return Wire::configuredPort(Settings::shared()); };
    env->punched = std::make_shared<PunchClients>(PunchEnvironment::standard());
    return env;
}

} // namespace kestrel
