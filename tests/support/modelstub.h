#pragma once

#include <QJsonObject>
#include <QObject>

#include <chrono>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace kestrel::test {

// Just enough of an OpenAI-compatible endpoint for OpenCode to talk to: POST
// /v1/chat/completions answered as a server-sent stream of chunks. A request whose messages
// ask to "run bash" (and carry no tool result yet) gets a call of the bash tool; one whose user
// text holds callTool(name, arguments) gets a call of that tool; one whose user text holds
// say(text) is answered with that text (the conversation's latest such line); every other
// request gets a short streamed answer.
class ModelStub : public QObject {
    Q_OBJECT
public:
    static constexpr const char *answer = "Hello from the stub.";
    static constexpr const char *bashCommand = "echo kestrel-stub";

    // A prompt line that makes the stub call the named tool once with the arguments.
    static QString callTool(const QString &name, const QJsonObject &arguments = {});
    // A prompt line that makes the stub answer `text` (one line) instead of its greeting.
    static QString say(const QString &text);

    explicit ModelStub(QObject *parent = nullptr);
    ~ModelStub() override;

    quint16 port() const;
    QString baseUrl() const; // http://127.0.0.1:<port>/v1
    // The opencode.json "provider" object through which OpenCode calls this stub as
    // "stub/stub-model". OpenCode bundles the OpenAI-compatible package, so naming it loads nothing.
    QJsonObject providerConfig() const;
    int requestCount() const { return m_requests; }
    // Between the words of an answer, so that OpenCode streams it slowly; none by default.
    std::chrono::milliseconds wordInterval{0};
    QList<QJsonObject> requests() const { return m_bodies; }

private:
    void accept();
    void read(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QJsonObject &body);
    void writeSlowly(QTcpSocket *socket, QList<QByteArray> pieces);

    QTcpServer *m_server = nullptr;
    int m_requests = 0;
    QList<QJsonObject> m_bodies;
};

} // namespace kestrel::test
