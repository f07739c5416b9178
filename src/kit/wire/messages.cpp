#include "kit/wire/messages.h"

namespace kestrel::Wire {

// A peer in JavaScript escapes a lone surrogate rather than refuse it: such a request is
// taken, for the handler to say what it cannot do with the text, instead of ending the link.
Result<Request> Request::decode(const QByteArray &bytes)
{
    return json::decode<Request>(bytes, json::Reader::LoneSurrogates::keep);
}

Result<Request> Request::decode(const QByteArray &bytes, std::optional<QString> &fieldProblem)
{
    bool inField = false;
    auto decoded = json::decode<Request>(bytes, json::Reader::LoneSurrogates::keep, &inField);
    if (!decoded && inField) {
        // "task.cron: expected a string, found a number"
        const QString &message = decoded.error().message;
        const qsizetype colon = message.indexOf(u": ");
        if (colon < 0)
            fieldProblem = QStringLiteral("The request can't be read: ") + message + u'.';
        else
            fieldProblem = QStringLiteral("The request's field \"") + message.left(colon)
                           + QStringLiteral("\" can't be read: ") + message.mid(colon + 2) + u'.';
    }
    return decoded;
}
Result<QByteArray> Request::encode() const { return json::encode(*this); }

Result<Event> Event::decode(const QByteArray &bytes) { return json::decode<Event>(bytes); }
Result<QByteArray> Event::encode() const { return json::encode(*this); }

Event Event::localFailure(QString text)
{
    Event event = failed(std::move(text));
    event.local = true;
    return event;
}

Event Event::failed(QString text, bool transient)
{
    Event event(EventKind::failed);
    event.text = std::move(text);
    // Absent rather than false on the wire.
    if (transient)
        event.transient = true;
    return event;
}
Result<QByteArray> Auth::encode() const { return json::encode(*this); }

std::optional<QByteArray> Event::plainLine(const Event &event)
{
    auto bytes = event.encode();
    if (!bytes)
        return std::nullopt;
    QByteArray line = std::move(bytes).value();
    line.append('\n');
    return line;
}

Result<Auth> Auth::decode(const QByteArray &bytes)
{
    auto auth = json::decode<Auth>(bytes);
    if (auth && auth->kind != u"auth")
        return makeError(QStringLiteral("kind: expected \"auth\""));
    return auth;
}

} // namespace kestrel::Wire
