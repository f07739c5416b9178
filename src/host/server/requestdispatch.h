#pragma once

#include "host/link/linkcontext.h"
#include "host/server/requesthandlers.h"
#include "host/server/serverenvironment.h"
#include "kit/core/wakeup.h"
#include "kit/wire/messages.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

namespace kestrel {

// Answers the one request of a link: which handler answers it, and the conventions every
// answer keeps (its events in order, then "done"; a failure as "failed", then "done"). The
// turn requests are not answered through a handler: "prompt" and "resume" make the link a live
// turn's receiver and "watch" starts a session watch that sends to it, until the link closes.
// Lives as long as its link.
class RequestDispatch : public QObject, public LinkRequests {
    Q_OBJECT
public:
    RequestDispatch(RequestLink &link, std::shared_ptr<const ServerEnvironment> env);
    ~RequestDispatch() override;

    void dispatch(const Wire::Request &request) override;
    // The link has closed: its watch stops, and no turn sends to it any more.
    void linkClosed() override;
    // Stops the watch a "watch" started, if any.
    void stopWatch();

private:
    // The refusal of a request that lacks a field its kind cannot go without.
    static std::optional<QString> missingField(const Wire::Request &request);
    // `listFetched`: the project list was recorded afresh for this request.
    void dispatch(const Wire::Request &request, bool listFetched);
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
