#pragma once

#include "kit/core/log.h"

#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <map>
#include <memory>

namespace kestrel {
class Timers;
}

namespace kestrel::Wire {

// Keeps refused and closed links from flooding the log, however many come and from however
// many addresses: each kind of refusal writes at most one line per window. The first of a kind
// is written at once, with its address and detail; those that follow within the window are
// only counted, and told at its end in one line with their count and how many addresses they
// came from. A kind that keeps coming is summed up once a window; one that stops is written
// at once again the next time. Anyone can cause refusals, so the addresses each kind counts
// are bounded. A server keeps one, shared by its links; main thread only.
class RefusalLog {
public:
    static constexpr std::chrono::seconds window{10};
    static constexpr qsizetype maxAddresses = 4096;

    // The lines go to `category` (which must outlive the log); the windows run on `timers`,
    // real time when none is given.
    explicit RefusalLog(const QLoggingCategory &category = lcServer(), Timers *timers = nullptr);
    ~RefusalLog();
    RefusalLog(const RefusalLog &) = delete;
    RefusalLog &operator=(const RefusalLog &) = delete;

    // Counts one refusal of a kind ("auth failed", "silent past its deadline") from the
    // address (empty when the link has none), and writes "<kind>[ <detail>] from <address>"
    // when it is the first of its kind in a window. The detail (a client's name) must already
    // be made safe for a log.
    void note(const QString &kind, const QString &address, const QString &detail = {});
    // The same at another severity; a refused tag is worth more attention than a silent link.
    void noteCritical(const QString &kind, const QString &address, const QString &detail = {});

    // Refusals counted and not yet told in a summary.
    qint64 unlisted() const;

private:
    struct Kind {
        QtMsgType type = QtWarningMsg;
        qint64 quiet = 0; // counted in the window beyond its first line
        // By hash, not the text: a crowd's address texts, each kept alive here for a window,
        // would hold its links' memory scattered over the heap long after they went.
        QSet<size_t> addresses;
        bool moreAddresses = false;
        std::unique_ptr<QObject> windowOpen; // the window's end waits on it
    };

    void count(const QString &kind, const QString &address, const QString &detail, QtMsgType type);
    void openWindow(const QString &kind, Kind &state);
    void closeWindow(const QString &kind);
    void write(QtMsgType type, const QString &line) const;

    const QLoggingCategory &m_category;
    Timers *m_timers;
    std::map<QString, Kind> m_kinds; // a handful of kinds, each in one place while it lives
};

} // namespace kestrel::Wire
