/*
 * Buffers the events of running turns so that receivers can come and go while a turn's operation
 * keeps emitting. An event enters through a run's append(), which stores it first and then sends
 * it through deliver() or, with no receiver attached, hands it to publish(). Delivery reads from
 * the buffer at the run's cursor, so live events and the replay after attach() take one path. The
 * registry finds runs by turn id and prunes old ones only in start().
 */
#include "host/turns/liveturns.h"

#include "kit/core/log.h"
#include "kit/core/softassert.h"
#include "kit/pairing/attention.h"

#include <QCoreApplication>
#include <QSet>

namespace kestrel {

LiveTurns::Run::Run(std::optional<QString> directory, Attention &attention, Timers &clock)
    : m_directory(std::move(directory)), m_attention(attention), m_clock(clock)
{
}

void LiveTurns::Run::attach(TurnSink *sink, qint64 from)
{
    // The receiver must also be a QObject: the QPointer to it turns null when it is destroyed, the
    // raw pointer does not. A sink that fails the cast counts as no receiver.
    auto *object = dynamic_cast<QObject *>(sink);
    KESTREL_SOFT_ASSERT(sink == nullptr || object != nullptr);
    m_sink = object ? sink : nullptr;
    m_sinkObject = object;
    m_cursor = std::size_t(std::max<qint64>(from, 0));
    m_endSent = false;
    deliver();
}

void LiveTurns::Run::detach(const TurnSink *sink)
{
    if (sink && m_sink == sink) {
        m_sink = nullptr;
        m_sinkObject = nullptr;
    }
}

void LiveTurns::Run::hold(const Wire::Event &event)
{
    Held held;
    if (event.is(Wire::EventKind::part) && event.part && event.part->id && event.part->text) {
        // Only a part with nothing but its type, id, text and session is held by its text.
        Wire::Event bare(Wire::EventKind::part);
        bare.part.emplace();
        bare.part->type = event.part->type;
        bare.part->id = event.part->id;
        bare.part->text = event.part->text;
        bare.session = event.session;
        if (bare == event) {
            const QString &text = *event.part->text;
            // Say one part arrives as "He", "Hello", then "Help". The second event grows the
            // shared string in place, and the first still reads 2 characters of it. "Help" does
            // not begin with "Hello", so it gets a new string while the first two keep the old
            // one. A shorter "Hel" right after "Hello" needs no new string, only length 3.
            std::shared_ptr<QString> &latest = m_partTexts[*event.part->id];
            if (latest && text.startsWith(*latest))
                *latest = text; // the earlier events' texts are its beginnings too
            else if (!latest || !latest->startsWith(text))
                latest = std::make_shared<QString>(text); // rewritten: the earlier ones keep theirs
            held.type = event.part->type;
            held.id = *event.part->id;
            held.session = event.session;
            held.text = latest;
            held.length = text.size();
            m_events.push_back(std::move(held));
            return;
        }
    }
    held.whole = std::make_unique<Wire::Event>(event);
    m_events.push_back(std::move(held));
}

Wire::Event LiveTurns::Run::at(std::size_t index) const
{
    const Held &held = m_events[index];
    if (held.whole)
        return *held.whole;
    Wire::Event event(Wire::EventKind::part);
    event.part.emplace();
    event.part->type = held.type;
    event.part->id = held.id;
    event.part->text = held.length == held.text->size() ? *held.text : held.text->first(held.length);
    event.session = held.session;
    return event;
}

QList<Wire::Event> LiveTurns::Run::replay() const
{
    QList<Wire::Event> out;
    out.reserve(qsizetype(m_events.size()));
    for (std::size_t i = 0; i < m_events.size(); ++i)
        out.append(at(i));
    return out;
}

qint64 LiveTurns::Run::heldTextCharacters() const
{
    // Strings are told apart by address, so a part rewritten from "Hello" to "Help" counts 9
    // characters, as both strings are still held.
    QSet<const QString *> counted;
    qint64 characters = 0;
    for (const Held &held : m_events) {
        if (held.text && !counted.contains(held.text.get())) {
            counted.insert(held.text.get());
            characters += held.text->size();
        }
    }
    return characters;
}

void LiveTurns::Run::deliver()
{
    // The cursor moves before the send, so a receiver that goes away inside send (or an
    // event it cannot carry) never makes the same event go out twice on this link.
    while (m_sinkObject && m_cursor < m_events.size()) {
        // The event is a value built by at(), so a send() that leads back to append() and
        // reallocates the buffer cannot invalidate it.
        const Wire::Event event = at(m_cursor);
        ++m_cursor;
        m_endSent = m_endSent || event.is(Wire::EventKind::done);
        m_sink->send(event);
    }
    // A receiver that counts the turn's "done" among the events it has still needs its answer ended.
    if (m_sinkObject && m_done && !m_endSent) {
        m_endSent = true;
        m_sink->send(Wire::Event::done());
    }
}

void LiveTurns::Run::append(const Wire::Event &event)
{
    hold(event);
    if (event.session)
        m_sessionID = event.session;
    // This comes before deliver(), which reads m_done to decide whether a lone "done" is still
    // owed. The end time starts the run's `keepFinished` period.
    if (event.is(Wire::EventKind::done)) {
        m_done = true;
        m_endedAt = m_clock.wallNow();
    }
    if (m_sinkObject) {
        deliver();
        return;
    }
    publish(event);
}

// Permission, question, failed and idle events reach the attention publisher; other kinds are only
// buffered. The idle event makes the "done" record, while the wire's own done event publishes
// nothing.
void LiveTurns::Run::publish(const Wire::Event &event)
{
    if (event.is(Wire::EventKind::permission)) {
        // Without a request the event says the last one was answered: nothing waits any more.
        if (!event.permission || event.permission->id.isEmpty())
            m_attention.withdrawPermission(m_sessionID, m_directory);
        else
            m_attention.publish(QStringLiteral("permission"), m_sessionID, m_directory, event.permission->id);
    } else if (event.is(Wire::EventKind::question)) {
        m_attention.publish(QStringLiteral("question"), m_sessionID, m_directory, std::nullopt);
    } else if (event.is(Wire::EventKind::failed)) {
        m_attention.publish(QStringLiteral("failed"), m_sessionID, m_directory, std::nullopt);
    } else if (event.is(Wire::EventKind::idle)) {
        m_attention.publish(QStringLiteral("done"), m_sessionID, m_directory, std::nullopt);
    }
}

LiveTurns::LiveTurns(QObject *parent) : LiveTurns(Attention::shared(), Timers::system(), parent) {}

LiveTurns::LiveTurns(Attention &attention, Timers &clock, QObject *parent)
    : QObject(parent), m_attention(attention), m_clock(clock)
{
}

LiveTurns &LiveTurns::shared()
{
    // The QPointer goes null when the application object deletes the registry, so it never leaves
    // a dangling instance behind.
    static QPointer<LiveTurns> instance;
    if (!instance)
        instance = new LiveTurns(QCoreApplication::instance());
    return *instance;
}

void LiveTurns::start(const QString &turn, std::optional<QString> directory, TurnSink *sink, Operation operation)
{
    // Pruning first lets the id of an expired turn start afresh instead of replaying the old run.
    prune();
    if (auto existing = m_runs.value(turn)) {
        if (sink)
            existing->attach(sink, 0);
        return;
    }
    // The receiver is attached and the run registered before execute(), because a QCoro task runs
    // at once up to its first suspension and may already emit there.
    auto run = std::make_shared<Run>(std::move(directory), m_attention, m_clock);
    if (sink)
        run->attach(sink, 0);
    m_runs.insert(turn, run);
    qCDebug(lcTurns).noquote() << "turn started" << turn;

    // Holds the run weakly: once it is pruned, or the registry is gone, events are dropped.
    TurnEmit emit = [weak = std::weak_ptr<Run>(run)](const Wire::Event &event) {
        if (auto strong = weak.lock())
            strong->append(event);
    };
    execute(std::move(operation), std::move(emit));
}

QCoro::Task<> LiveTurns::execute(Operation operation, TurnEmit emit)
{
    // The operation is a parameter, so its captures live in this frame until it has finished.
    co_await operation(std::move(emit));
}

// Prunes nothing, so a turn past `keepFinished` can still be resumed until the next start().
bool LiveTurns::resume(const QString &turn, TurnSink *sink, qint64 from)
{
    auto run = m_runs.value(turn);
    if (!run)
        return false;
    run->attach(sink, from);
    return true;
}

void LiveTurns::detach(const TurnSink *sink)
{
    for (const auto &run : std::as_const(m_runs))
        run->detach(sink);
}

int LiveTurns::unfinishedCount() const
{
    return int(std::count_if(m_runs.cbegin(), m_runs.cend(), [](const auto &run) { return !run->done(); }));
}

// The pointer is borrowed from the registry and null for an unknown id; a later start() may prune
// the run behind it.
const LiveTurns::Run *LiveTurns::run(const QString &turn) const
{
    return m_runs.value(turn).get();
}

void LiveTurns::prune()
{
    // A turn that ended at second 1000 goes once the clock reads 1900 or more; a run without its
    // "done" stays, however old.
    const auto cutoff = m_clock.wallNow() - keepFinished;
    m_runs.removeIf([cutoff](const auto &entry) {
        const auto &run = entry.value();
        return run->done() && run->endedAt() && *run->endedAt() <= cutoff;
    });
}

} // namespace kestrel
