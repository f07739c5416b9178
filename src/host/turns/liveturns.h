#pragma once

#include "kit/core/timers.h"
#include "host/turns/turnevents.h"
#include "host/turns/turnsink.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrel {

class Attention;

// The registry of running turns. A turn outlives the link that started it: every event it
// emits is kept in order, delivered at once to the receiver attached now, and replayed from
// any index to a receiver that attaches again. While nothing is attached, the events that
// need the user are published as attention records. Finished turns stay resumable for
// `keepFinished`. Main thread only; nothing is written to disk.
class LiveTurns : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<>(TurnEmit)>;

    static constexpr std::chrono::seconds keepFinished{900};

    class Run {
    public:
        Run(std::optional<QString> directory, Attention &attention, Timers &clock);

        // Attaches a receiver (replacing any other) and replays the buffer from `from`. Events
        // before `from` are never sent to it, also those that come after: the receiver has them.
        // One that has every event of a finished turn is sent "done" alone, so its answer ends.
        void attach(TurnSink *sink, qint64 from);
        // Lets go of `sink` when it is the receiver; the buffer and the cursor stay.
        void detach(const TurnSink *sink);
        // Stores one event, then delivers it or, with nobody attached, publishes it.
        void append(const Wire::Event &event);

        // The buffered events rebuilt as they are delivered (a new list at each call), and their number.
        QList<Wire::Event> replay() const;
        std::size_t size() const { return m_events.size(); }
        // The characters of streamed text the buffer holds, each part's counted once.
        qint64 heldTextCharacters() const;
        bool done() const { return m_done; }
        bool attached() const { return m_sinkObject != nullptr; }
        std::optional<Timers::WallTime> endedAt() const { return m_endedAt; }
        const std::optional<QString> &directory() const { return m_directory; }
        const std::optional<QString> &sessionID() const { return m_sessionID; }

    private:
        // A buffered event. A part's streamed text grows with every event that carries it, so
        // such an event keeps no text of its own but the first `length` characters of its
        // part's text, which the later events share while each one's text begins with the last.
        struct Held {
            std::unique_ptr<Wire::Event> whole; // every other event
            QString type;
            QString id;
            std::optional<QString> session;
            std::shared_ptr<QString> text;
            qsizetype length = 0;
        };

        void deliver();
        void publish(const Wire::Event &event);
        void hold(const Wire::Event &event);
        Wire::Event at(std::size_t index) const;

        std::vector<Held> m_events;
        QHash<QString, std::shared_ptr<QString>> m_partTexts; // each part's latest text, by id
        bool m_done = false;
        TurnSink *m_sink = nullptr;
        QPointer<QObject> m_sinkObject;
        std::size_t m_cursor = 0;
        bool m_endSent = false; // the receiver has been sent a "done"
        std::optional<Timers::WallTime> m_endedAt;
        std::optional<QString> m_directory;
        std::optional<QString> m_sessionID;
        Attention &m_attention;
        Timers &m_clock;
    };

    // Over the shared attention publisher and the system clock.
    explicit LiveTurns(QObject *parent = nullptr);
    LiveTurns(Attention &attention, Timers &clock, QObject *parent = nullptr);

    // The process-wide registry, made on first use and owned by the application object.
    static LiveTurns &shared();

    // Starts a turn, or, when one with that id is kept, attaches `sink` to it from its first
    // event and drops `operation`. Prunes first.
    void start(const QString &turn, std::optional<QString> directory, TurnSink *sink, Operation operation);
    // Attaches `sink` to a kept turn from event `from`; false when no such turn is kept.
    bool resume(const QString &turn, TurnSink *sink, qint64 from);
    // A link that has closed stops being any turn's receiver at once, before its object goes,
    // so what the turn sends meanwhile is published for the user rather than lost on it.
    void detach(const TurnSink *sink);

    // Turns whose "done" has not come yet, pruning nothing.
    int unfinishedCount() const;

    const Run *run(const QString &turn) const;
    int count() const { return int(m_runs.size()); }

private:
    void prune();
    static QCoro::Task<> execute(Operation operation, TurnEmit emit);

    QHash<QString, std::shared_ptr<Run>> m_runs;
    Attention &m_attention;
    Timers &m_clock;
};

} // namespace kestrel
