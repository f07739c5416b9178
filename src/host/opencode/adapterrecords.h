#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace kestrel {

// The small records the OpenCode client answers with and its callers keep, apart from the
// client so that its callers (the turn engine's backend among them) use these very types
// without including the client. The client names them as its own (OpenCodeAdapter::ModelRef…).

// The API generation a server speaks.
enum class OpenCodeAPI { v1, v2 };

// The slash commands the client runs itself rather than the server's command list.
enum class OpenCodeBuiltin { summarize, share, unshare, undo, redo };

struct OpenCodeModelRef {
    QString providerID;
    QString modelID;
    bool operator==(const OpenCodeModelRef &) const = default;
};

// A session's parent as one lookup finds it: another session, none (a root session), or unknown
// when the answer did not say.
struct OpenCodeParent {
    enum class Kind { unknown, none, parent };
    Kind kind = Kind::unknown;
    QString id; // the parent's, for Kind::parent
    static OpenCodeParent of(QString id) { return OpenCodeParent{Kind::parent, std::move(id)}; }
    static OpenCodeParent none() { return OpenCodeParent{Kind::none, {}}; }
    static OpenCodeParent unknown() { return OpenCodeParent{Kind::unknown, {}}; }
    bool operator==(const OpenCodeParent &) const = default;
};

// A session's permission rules (v1 shape) as one answer showed them, and how many rule writes
// had ended by then: a writer may start from them rather than read them again only while no
// write has ended since.
struct OpenCodeRulesSeen {
    QList<QJsonObject> rules;
    quint64 writesEnded = 0;
    bool operator==(const OpenCodeRulesSeen &) const = default;
};

// A session just made, with its rules when the answer carried them.
struct OpenCodeNewSession {
    QString id;
    std::optional<OpenCodeRulesSeen> rules;
    bool operator==(const OpenCodeNewSession &) const = default;
};

// Where a turn's model provider is, as the configuration names it: its id, its name and the
// address OpenCode sends its requests to (empty when the configuration gives none).
struct OpenCodeProviderPlace {
    QString id;
    QString name;
    QString address;
    bool operator==(const OpenCodeProviderPlace &) const = default;
};

// An agent's failure event: its text, and whether another try may succeed.
struct OpenCodeFailure {
    QString text;
    bool transient = false;
    bool unreachable = false; // the provider did not answer: where it is changes the words

    bool operator==(const OpenCodeFailure &) const = default;
};

} // namespace kestrel
