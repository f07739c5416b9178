#pragma once

#include "support/fakeopencodeserver.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace kestrel::test {

// A strict v2 OpenCode on a fake server. It answers the v2 routes from the state below and
// checks each request the way a strict server would: once the server has a password, the
// credentials (the Authorization header; on the event stream the auth_token query item, and
// nothing else, or 401), the method, the path and its segments,
// exactly the query items the route takes (the location only where it belongs, the Chats
// folder for the server-wide reads) and the body's shape. Anything else gets 400 and lands
// in refused(), so a wrong request fails a test instead of being answered.
class FakeOpenCodeV2 {
public:
    explicit FakeOpenCodeV2(FakeOpenCodeServer &server, QString version = QStringLiteral("2.0.0-fake"));

    // What the server holds. Lists are answered wrapped in {"data": ...}.
    QJsonArray projects;
    QHash<QString, QJsonObject> sessions;      // by id; "permissions", "model", "agent" live here
    QHash<QString, QJsonArray> messages;       // by session, oldest first
    QHash<QString, QHash<QString, QJsonArray>> diffs; // session -> from message -> diffs
    QJsonArray permissions;
    QJsonArray forms;
    QJsonArray shells;
    QJsonArray models;
    QJsonArray providers;
    QJsonObject defaultModel;
    QJsonArray commands;
    QJsonArray agents;
    QJsonArray mcp;
    QJsonObject vcs;
    QHash<QString, QJsonArray> vcsDiffs; // by mode ("working", "branch")
    int pageSize = 200;                  // a server may page in smaller steps than asked

    // Runs for every accepted prompt and command, after its answer is sent.
    std::function<void(const QString &session, const QJsonObject &body)> onPrompt;
    // Asked first for every request; an answer replaces the route's (to script failures).
    std::function<std::optional<FakeReply>(const FakeRequest &)> override;

    // The requests answered 400, in arrival order.
    const QList<FakeRequest> &refused() const { return m_refused; }
    // Form replies and permission replies the server accepted.
    const QList<std::pair<QString, QJsonObject>> &replies() const { return m_replies; }

    // Sends one v2 event ({"type", "data"}) on every open event stream.
    void emitEvent(const QString &type, const QJsonObject &data);

private:
    FakeReply handle(const FakeRequest &request);
    FakeReply refuse(const FakeRequest &request, const QString &why);

    FakeOpenCodeServer &m_server;
    QList<FakeRequest> m_refused;
    QList<std::pair<QString, QJsonObject>> m_replies;
    int m_nextSession = 1;
};

} // namespace kestrel::test
