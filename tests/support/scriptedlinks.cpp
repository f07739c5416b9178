/*
 * Answers link requests from scripts held in a table by request kind, in place of a real
 * connection. A link made here passes its target and request to the factory, which records them,
 * runs the matching script and plays its steps into a new stream, at once or on the given timers.
 * The factory keeps only guarded pointers to the streams, since the caller owns them, and an
 * expiring token tells links and streams when the factory itself is gone.
 */
#include "support/scriptedlinks.h"

namespace kestrel::test {

class ScriptedLinks::ScriptedLink final : public Link {
public:
    ScriptedLink(ScriptedLinks &owner, LinkTarget target, std::weak_ptr<bool> alive)
        : m_owner(owner), m_target(std::move(target)), m_alive(std::move(alive))
    {
    }

    std::unique_ptr<EventStream> stream(const Wire::Request &request) override
    {
        // m_owner is a plain reference, so this check has to come before any use of it.
        if (m_alive.expired()) {
            // The test's factory went first: an empty answer rather than a crash.
            auto stream = std::make_unique<EventStream>();
            stream->finish();
            return stream;
        }
        return m_owner.answer(m_target, request);
    }

private:
    ScriptedLinks &m_owner;
    LinkTarget m_target;
    std::weak_ptr<bool> m_alive;
};

ScriptedLinks::ScriptedLinks(Timers &timers) : m_timers(timers) {}

ScriptedLinks::~ScriptedLinks() = default;

void ScriptedLinks::on(const QString &kind, QList<Wire::Event> events)
{
    Script script;
    for (Wire::Event &event : events)
        script.steps.append(Step{std::move(event)});
    on(kind, std::move(script));
}

void ScriptedLinks::on(const QString &kind, Script script)
{
    on(kind, Answer([script = std::move(script)](const Wire::Request &) { return script; }));
}

// The other two overloads end here. Registering a kind again replaces its earlier answer.
void ScriptedLinks::on(const QString &kind, Answer answer) { m_answers.insert(kind, std::move(answer)); }

std::unique_ptr<Link> ScriptedLinks::make(const LinkTarget &target)
{
    return std::make_unique<ScriptedLink>(*this, target, m_alive);
}

QList<Wire::Request> ScriptedLinks::requests(const QString &kind) const
{
    QList<Wire::Request> out;
    for (const Sent &sent : m_sent) {
        if (sent.request.kind == kind)
            out.append(sent.request);
    }
    return out;
}

QList<EventStream *> ScriptedLinks::openStreams(const QString &kind) const
{
    QList<EventStream *> out;
    for (const auto &[streamKind, stream] : m_streams) {
        // The guarded pointer turns null when a reader destroys its stream, so such entries are
        // passed over.
        if (streamKind == kind && stream && !stream->isFinished())
            out.append(stream.data());
    }
    return out;
}

Wire::Event ScriptedLinks::event(const QString &kind, std::optional<QString> text)
{
    Wire::Event event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

std::unique_ptr<EventStream> ScriptedLinks::answer(const LinkTarget &target, const Wire::Request &request)
{
    // Recorded before the script is looked up, so requests of a kind without one are listed too.
    m_sent.push_back(Sent{target, request});
    auto stream = std::make_unique<EventStream>();
    // Drops the entries of destroyed streams, so the list does not grow with each request; the
    // rest keep their order, oldest first.
    m_streams.removeIf([](const auto &entry) { return !entry.second; });
    m_streams.append({request.kind, QPointer<EventStream>(stream.get())});
    stream->setCancelHandler([this, alive = std::weak_ptr<bool>(m_alive)] {
        // The stream may outlive the factory, and the counter is the factory's.
        if (!alive.expired())
            ++m_cancelled;
    });

    Script script;
    if (const auto it = m_answers.constFind(request.kind); it != m_answers.cend()) {
        script = (*it)(request);
    } else {
        Wire::Event failed = event(QStringLiteral("failed"), QStringLiteral("No answer scripted for ") + request.kind);
        failed.local = true;
        script.steps = {Step{failed}, Step{event(QStringLiteral("done"))}};
    }
    if (sendsReady) {
        Wire::Event ready(Wire::EventKind::ready);
        ready.compress = true;
        stream->push(ready);
    }

    // Steps without a wait go in at once (the reader still sees them from the event
    // loop); the rest on the test's clock.
    EventStream *out = stream.get();
    // Waits add up from the request: steps with waits of 0, 20, 0 and 30 ms are pushed at once, at
    // 20, at 20 and at 50 ms, and the stream then ends at 50 ms.
    std::chrono::milliseconds at{0};
    bool timed = false;
    for (const Step &step : std::as_const(script.steps)) {
        at += step.after;
        if (!timed && at == std::chrono::milliseconds{0}) {
            out->push(step.event);
            continue;
        }
        timed = true;
        m_timers.after(at, out, [out, event = step.event] { out->push(event); });
    }
    if (!script.stayOpen) {
        // With a timed step the end is scheduled too, after the last step; finishing now would
        // close the stream before its timed events.
        if (timed)
            m_timers.after(at, out, [out] { out->finish(); });
        else
            out->finish();
    }
    return stream;
}

} // namespace kestrel::test
