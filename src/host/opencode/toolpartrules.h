#pragma once

// What a tool part's card is made of, gathered first from wherever the part was read (a parsed
// document or the answer's bytes), so both readers apply one set of rules.
#include "kit/model/turnpart.h"

#include <QString>

#include <optional>

namespace kestrel::toolpart {

struct Input {
    std::optional<QString> content;
    std::optional<QString> newString;
    std::optional<QString> filePath;
    std::optional<QString> command;
    std::optional<QString> sessionID;
    std::optional<QString> agent;
    std::optional<QString> subagentType;
    std::optional<QString> description;
    std::optional<bool> background;
};

struct Metadata {
    std::optional<QString> sessionID;
    std::optional<QString> sessionId;
    std::optional<QString> status;
    std::optional<QString> output; // what a command printed so far
    // "exit" given as null: the command was ended before it finished (stopped by the user, or
    // at its timeout), though the call counts itself completed.
    bool exitNull = false;
};

// Each optional object is absent when the part did not hold an object under its key.
struct State {
    std::optional<QString> status;
    std::optional<QString> title;
    std::optional<QString> output;
    std::optional<Input> input;
    std::optional<Metadata> metadata;
};

struct Fields {
    std::optional<QString> id;
    std::optional<QString> tool;
    std::optional<State> state;
};

TurnPart part(const Fields &fields);

} // namespace kestrel::toolpart
