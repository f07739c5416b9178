#pragma once

#include "host/turns/eventpump.h"

#include "support/manualtimers.h"
#include "support/settle.h"
#include "scriptedbackend.h"

#include <QJsonDocument>

namespace kestrel::test {

inline QJsonObject ev(const QString &type, const QJsonObject &props = {})
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("properties"), props}};
}

inline QJsonObject obj(std::initializer_list<std::pair<QString, QJsonValue>> items)
{
    QJsonObject o;
    for (const auto &[k, v] : items)
        o.insert(k, v);
    return o;
}

// Wire events as compact JSON lines, so a mismatch shows the whole event.
inline QStringList lines(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const auto &e : events)
        out.append(QString::fromUtf8(e.encode().valueOr(QByteArray("<unencodable>"))));
    return out;
}

// Expected lines in the encoder's form (keys sorted), written in any key order.
inline QStringList norm(const QStringList &expected)
{
    QStringList out;
    for (const auto &line : expected)
        out.append(QString::fromUtf8(QJsonDocument::fromJson(line.toUtf8()).toJson(QJsonDocument::Compact)));
    return out;
}

inline QStringList kinds(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const auto &e : events)
        out.append(e.kind);
    return out;
}

// One pump run by a test: its events, its end, and its waiting-hook calls.
struct PumpRun {
    QList<Wire::Event> events;
    std::optional<TurnRunner::PumpOutcome> outcome;
    QList<bool> waiting;
    int activity = 0;
    EventStream stream = std::make_shared<EventQueue>();
    CancelToken cancel = Cancellation::make();
    InvocationFailure failure;

    // A pump still reading ends here, while the backend and the clock it was given are still here.
    ~PumpRun()
    {
        cancel->cancel();
        stream->cancel(); // as the turn cancels its stream: the read in progress returns
        settle();
    }

    void start(ScriptedBackend &backend, Timers &clock, bool isTurn, const QString &session = QStringLiteral("ses"))
    {
        TurnRunner::PumpHooks hooks;
        if (isTurn) {
            hooks.failure = &failure;
            hooks.onActivity = [this] { ++activity; };
            hooks.onWaiting = [this](bool w) { waiting.append(w); };
        }
        [](PumpRun *self, TurnBackend &b, Timers &c, TurnRunner::PumpHooks h, bool turn, QString s) -> QCoro::Task<> {
            self->outcome = co_await TurnRunner::pump(self->stream, s, QStringLiteral("/dir"), b, std::move(h), turn,
                                                      [self](const Wire::Event &e) { self->events.append(e); }, c,
                                                      self->cancel);
        }(this, backend, clock, std::move(hooks), isTurn, session);
        settle();
    }
    void push(const QJsonObject &event)
    {
        stream->push(event);
        settle();
    }
    bool ended(TurnRunner::PumpEnd end) const { return outcome && outcome->ok() && outcome->value() == end; }
};

} // namespace kestrel::test
