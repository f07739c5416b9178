#pragma once

#include "host/opencode/opencodeadapter.h"

#include "support/await.h"
#include "support/fakeopencodeserver.h"
#include "support/fakeopencodev2.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace kestrel::test {

// Any JSON text as a value (bare scalars too); a typo in a fixture fails the test.
inline QJsonValue json(const char *text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson('[' + QByteArray(text) + ']', &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.array().first();
}
inline QJsonObject object(const char *text) { return json(text).toObject(); }
inline QList<QJsonObject> objects(const char *text)
{
    QList<QJsonObject> out;
    for (const QJsonValue &v : json(text).toArray())
        out.append(v.toObject());
    return out;
}

// What one operation sent: method, target as it went over the wire, and the body.
struct Sent {
    QByteArray method;
    QByteArray target;
    QJsonValue body = QJsonValue(QJsonValue::Undefined);

    bool operator==(const Sent &) const = default;
};

inline QList<Sent> sent(const FakeOpenCodeServer &server)
{
    QList<Sent> out;
    for (const FakeRequest &r : server.requests())
        out.append(Sent{r.method, r.target, r.json()});
    return out;
}

inline void PrintTo(const Sent &s, std::ostream *os)
{
    *os << s.method.toStdString() << ' ' << s.target.toStdString() << " body "
        << QJsonDocument(QJsonArray{s.body}).toJson(QJsonDocument::Compact).toStdString();
}

// A fake OpenCode answering {} where nothing else is routed, and a v1 adapter on it.
struct FakeOpenCode {
    FakeOpenCodeServer server;
    OpenCodeAdapter adapter{server.port(), OpenCodeAdapter::API::v1, QStringLiteral("pw")};

    FakeOpenCode()
    {
        server.setPassword(QStringLiteral("pw"));
        server.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonObject{}); });
    }
    OpenCodeAdapter v2() const { return OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v2, QStringLiteral("pw")); }
};

// A strict v2 OpenCode holding one session, and a v2 adapter on it.
struct StrictV2 {
    FakeOpenCodeServer server;
    FakeOpenCodeV2 fake{server};
    OpenCodeAdapter adapter{server.port(), OpenCodeAdapter::API::v2, QStringLiteral("pw")};

    explicit StrictV2(const QString &session)
    {
        server.setPassword(QStringLiteral("pw"));
        fake.sessions.insert(session, QJsonObject{{QStringLiteral("id"), session}});
    }
};

} // namespace kestrel::test

namespace kestrel::test {

// Sessions whose permission rules live in the fake as OpenCode keeps them: GET /session/<id>
// shows them under "permission", PATCH replaces the whole list.
class FakeSessionRules {
public:
    FakeSessionRules(FakeOpenCodeServer &server, const QString &sessionId, QJsonArray rules = {})
    {
        m_rules = std::move(rules);
        const QString path = QStringLiteral("/session/") + sessionId;
        server.route("GET", path, [this, sessionId](const FakeRequest &) {
            if (m_holdReads)
                return FakeReply::hold();
            return FakeReply::json(QJsonObject{{QStringLiteral("id"), sessionId}, {QStringLiteral("permission"), m_rules}});
        });
        server.route("PATCH", path, [this, sessionId](const FakeRequest &request) {
            m_rules = request.json().toObject().value(QStringLiteral("permission")).toArray();
            ++m_writes;
            return FakeReply::json(QJsonObject{{QStringLiteral("id"), sessionId}, {QStringLiteral("permission"), m_rules}});
        });
    }

    const QJsonArray &rules() const { return m_rules; }
    int writes() const { return m_writes; }
    void holdReads(bool hold) { m_holdReads = hold; }

private:
    QJsonArray m_rules;
    int m_writes = 0;
    bool m_holdReads = false;
};

} // namespace kestrel::test
