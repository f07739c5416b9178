#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class LinkFactory;

// The desktop workspace's links. To this machine they go to its own server alone: while that
// server does not listen, `unavailable` says why and nothing is dialled; a refusal of the loopback
// key, which this machine's own server always takes, is shown as another program on the port.
// Kept apart from the services' headers, whose turn queue goes by the link's stream's name.
std::shared_ptr<LinkFactory> workspaceLinks(std::function<quint16()> serverPort,
                                            std::function<std::optional<QString>()> unavailable);

} // namespace kestrel
