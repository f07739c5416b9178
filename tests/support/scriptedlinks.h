#pragma once

#include "kit/core/timers.h"
#include "kit/link/link.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <vector>

namespace kestrel::test {

// Links for the desktop's tests: each request kind answers with a scripted list of events,
// on a clock the test owns, and every request is recorded with its target. Like the real
// link, a stream starts with "ready" (unless `sendsReady` is off) and ends after the last
// scripted event; a kind with no script gets a local "failed" and "done".
class ScriptedLinks final : public LinkFactory {
public:
    struct Step {
        Wire::Event event;
        std::chrono::milliseconds after{0}; // after the step before it
    };
    struct Script {
        QList<Step> steps;
        bool stayOpen = false; // the stream stays open after its steps, as a watch does
    };
    using Answer = std::function<Script(const Wire::Request &request)>;

    struct Sent {
        LinkTarget target;
        Wire::Request request;
    };

    explicit ScriptedLinks(Timers &timers = Timers::system());
    ~ScriptedLinks() override;

    // Events at once, then the end.
    void on(const QString &kind, QList<Wire::Event> events);
    void on(const QString &kind, Script script);
    // A script made from the request itself.
    void on(const QString &kind, Answer answer);

    bool sendsReady = true;

    std::unique_ptr<Link> make(const LinkTarget &target) override;

    // Every request, in the order they were sent.
    const std::vector<Sent> &sent() const { return m_sent; }
    QList<Wire::Request> requests(const QString &kind) const;
    // The streams of this kind that have not ended, oldest first: a test may push more
    // into them, or end them.
    QList<EventStream *> openStreams(const QString &kind) const;
    // How many streams their readers cancelled or dropped before the end.
    int cancelled() const { return m_cancelled; }

    static Wire::Event event(const QString &kind, std::optional<QString> text = std::nullopt);

private:
    class ScriptedLink;
    std::unique_ptr<EventStream> answer(const LinkTarget &target, const Wire::Request &request);

    Timers &m_timers;
    QHash<QString, Answer> m_answers;
    std::vector<Sent> m_sent;
    QList<std::pair<QString, QPointer<EventStream>>> m_streams;
    int m_cancelled = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kestrel::test
