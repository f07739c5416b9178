/*
 * Hands out the OpenCode client with the project roots' folder check built in, and builds the
 * dispatch that answers a link's requests.
 */
#include "host/server/serverenvironment.h"

#include "host/server/requestdispatch.h"

namespace kestrel {

std::optional<OpenCodeAdapter> ServerEnvironment::openCode() const
{
    auto client = adapter ? adapter() : std::nullopt;
    // Without roots there is nothing to check against, so the client goes back as it is.
    if (!client || !roots)
        return client;
    auto check = std::make_shared<const OpenCodeAdapter::FolderCheck>(
        [roots = std::weak_ptr<ProjectRoots>(roots), home = home](const QString &directory) -> std::optional<QString> {
            // Held weakly, so a client kept by a long turn does not keep the roots alive.
            const auto held = roots.lock();
            if (!held)
                return std::nullopt;
            if (auto refused = held->refusal(directory, home))
                return refused->message();
            return std::nullopt;
        });
    return client->checkingFolders(std::move(check));
}

std::unique_ptr<LinkRequests> ServerEnvironment::requestsFor(RequestLink &link) const
{
    return std::make_unique<RequestDispatch>(link, shared_from_this());
}

} // namespace kestrel
