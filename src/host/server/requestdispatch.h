#pragma once

#include "host/server/requesthandlers.h"
#include "host/server/serverenvironment.h"
#include "host/turns/turnsink.h"
#include "kit/core/wakeup.h"
#include "kit/wire/messages.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

namespace kestrel {

// The link a request came on, as its answer needs it. A live turn holds it as its receiver,
// so whatever implements it is a QObject (see TurnSink).
class RequestLink : public TurnSink {
public:
    // The answer is whole without "done": the link is idle again.
    virtual void answered() = 0;
    // Whether the client came in with this machine's own key.
    virtual bool loopback() const = 0;
    // The name this machine paired the client's device under; empty for its own links.
    virtual const QString &pairedName() const = 0;
};

// Answers the one request of a link: which handler answers it, and the conventions every
// answer keeps (its events in order, then "done"; a failure as "failed", then "done"). The
// turn requests are not answered through a handler: "prompt" and "resume" make the link a live
// turn's receiver and "watch" starts a session watch that sends to it, until the link closes.
// Lives as long as its link.
class RequestDispatch : public QObject {
    Q_OBJECT
public:
    RequestDispatch(RequestLink &link, std::shared_ptr<const ServerEnvironment> env);
    ~RequestDispatch() override;

    void dispatch(const Wire::Request &request);
    // The link has closed: its watch stops, and no turn sends to it any more.
    void linkClosed();
    // Stops the watch a "watch" started, if any.
    void stopWatch();

private:
    void dispatchSchedule(const Wire::Request &request);
    void dispatchFiles(const Wire::Request &request);
    void unknownRequest(const QString &kind);
    // The turn requests (turnrequests.cpp).
    void prompt(const Wire::Request &request, const OpenCodeAdapter &adapter);
    void resume(const Wire::Request &request);
    void watch(const Wire::Request &request);
    void leaveTurns();
    // "file.watch" follows one file on disk until the link closes or another replaces it.
    void watchFile(const Wire::Request &request);
    void stopFileWatch();
    void respond(QCoro::Task<RequestHandlers::Reply> handler);
    // Answers with "failed" (transient only when true), then "done".
    void fail(const QString &text, bool transient = false);
    void sendDone();

    template <auto Handler>
    friend void answerThrough(RequestDispatch &, const Wire::Request &, const OpenCodeAdapter &);
    friend void saveMcpServer(RequestDispatch &, const Wire::Request &, const OpenCodeAdapter &);

    RequestLink &m_link;
    std::shared_ptr<const ServerEnvironment> m_env;
    bool m_turnReceiver = false; // a prompt or resume made the link a turn's receiver
    CancelToken m_watch;
    CancelToken m_fileWatch;
};

} // namespace kestrel
