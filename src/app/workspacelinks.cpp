/*
 * Builds the desktop's link factory from the standard link environment, with the caller's port and
 * availability callbacks put in as functions, not as values read here.
 */
#include "app/workspacelinks.h"

#include "kit/link/companionlink.h"
#include "kit/link/linkenvironment.h"
#include "kit/pairing/pairingstore.h"

namespace kestrel {

std::shared_ptr<LinkFactory> workspaceLinks(std::function<quint16()> serverPort,
                                            std::function<std::optional<QString>()> unavailable)
{
    // Every field is set before the last line, which moves `env` into the factory.
    auto env = LinkEnvironment::standard();
    env->serverPort = std::move(serverPort);
    env->loopbackUnavailable = std::move(unavailable);
    env->loopbackRefusalIsAStranger = true;
    return std::make_shared<CompanionLinkFactory>(std::move(env));
}

} // namespace kestrel
