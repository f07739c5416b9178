#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include "kit/core/wakeup.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <vector>

class QNetworkAccessManager;

namespace kestrel {

class Timers;

// The HTTP session every call to the local OpenCode server shares.
//
// Qt 6.4's QNetworkAccessManager opens at most six connections per host and queues the rest,
// and each manager keeps its own connections. Calls are therefore spread over three managers
// (eighteen at once, so a few 900-second command posts never hold up a quick call), and every
// long-lived event stream borrows a slot on a separate set of managers, so streams and calls
// never queue behind each other however many of either are open. A request to another machine
// (a model source's endpoint) goes out on a manager of its own, through the application's
// proxy; nothing on this machine ever goes through a proxy. Bound to the main thread.
class OpenCodeHttp : public QObject {
    Q_OBJECT
public:
    // What came back: an HTTP answer (any status), or a transport failure.
    struct Answer {
        bool isHttp = false;
        int status = 0;
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        bool timedOut = false;
        bool tooLarge = false;
        QUrl redirectTarget; // a redirect's Location, resolved by the caller; redirects are never followed
    };

    static constexpr int callManagers = 3;
    static constexpr int connectionsPerManager = 6;
    // Transcripts carry images as base64; anything past this is not an answer we can use.
    static constexpr qint64 maxAnswerBytes = 256 * 1024 * 1024;

    // The calls' deadlines run on `timers` (real time when null).
    explicit OpenCodeHttp(QObject *parent = nullptr, Timers *timers = nullptr);
    ~OpenCodeHttp() override;

    // The process-wide session, made on first use and owned by the application object, which
    // deletes it as it begins to go, while its event loop and threads still stand.
    static OpenCodeHttp &shared();

    // What the deadlines of calls sent from now on run on; null is real time.
    void setTimers(Timers *timers);

    // Sends one request and reads the whole answer. The timeout is an inactivity limit: it
    // restarts whenever bytes move, so a long answer that keeps arriving is never cut off.
    // `cancel` aborts the request; it then ends as a cancelled transport failure.
    QCoro::Task<Answer> send(QNetworkRequest request, QByteArray method, QByteArray body,
                             std::chrono::milliseconds timeout, qint64 maxBytes = maxAnswerBytes,
                             CancelToken cancel = {});

    // A manager with a free connection for one long-lived stream; give it back with
    // releaseStream when the stream ends.
    QNetworkAccessManager *acquireStream();
    void releaseStream(QNetworkAccessManager *manager);

    // Applies what every request to OpenCode needs: no redirects followed, no proxy, no cache.
    static void prepare(QNetworkRequest &request);
    // Whether a request to the host stays on this machine (and so never goes through a proxy).
    static bool isLoopbackHost(const QString &host);

Q_SIGNALS:
    // The session is going: whoever borrowed a stream manager ends its streams now, before the
    // session aborts what is left.
    void closing();

private:
    struct Slot {
        QNetworkAccessManager *manager = nullptr;
        int busy = 0;
    };
    QNetworkAccessManager *newManager();
    Slot &leastBusyCall();
    QNetworkAccessManager *outsideManager();

    Timers *m_timers;
    std::vector<Slot> m_calls;
    std::vector<Slot> m_streams;
    // For requests to other machines (a model source's endpoint): the application's proxy.
    QNetworkAccessManager *m_outside = nullptr;
};

} // namespace kestrel
