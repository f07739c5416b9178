#pragma once

#include "kit/model/agentcommand.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrel {

// Reading "/name arguments" out of the composer's text.
namespace SlashInput {

struct Parsed {
    QString name;      // without the "/"
    QString arguments; // possibly empty

    bool operator==(const Parsed &) const = default;
};

std::optional<Parsed> parse(QStringView text);
// The parsed input, only when its name is exactly one of the known commands.
std::optional<Parsed> match(QStringView text, const QList<AgentCommand> &commands);
// The command name still being typed, or nothing once the user has moved on to arguments.
std::optional<QString> partial(QStringView text);

} // namespace SlashInput

} // namespace kestrel
