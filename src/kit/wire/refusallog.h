#pragma once

#include "kit/core/log.h"

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

namespace kestrel {
class Timers;
}

namespace kestrel::Wire {

// Keeps refused and closed links from flooding the log. Each kind of refusal is counted per
// address: the first from an address is logged, then every hundredth with the count so far.
// Whatever a minute held beyond those lines is told in one summary at its end. Anyone can
// cause refusals, so the table is bounded: addresses beyond it share one count per kind.
// A server keeps one, shared by its links; main thread only.
class RefusalLog {
public:
    static constexpr qint64 logEvery = 100;
    static constexpr qsizetype maxAddresses = 4096;
    static constexpr std::chrono::minutes summaryEvery{1};

    // The lines go to `category` (which must outlive the log); the summary waits on `timers`,
    // real time when none is given.
    explicit RefusalLog(const QLoggingCategory &category = lcServer(), Timers *timers = nullptr);
    ~RefusalLog();
    RefusalLog(const RefusalLog &) = delete;
    RefusalLog &operator=(const RefusalLog &) = delete;

    // Counts one refusal of a kind ("auth failed", "silent past its deadline") from the
    // address (empty when the link has none) and writes its line when this one is due:
    // "<kind>[ <detail>] from <address>[, <n> so far]". The detail is the latest one's (a
    // client's name, already made safe for a log).
    void note(const QString &kind, const QString &address, const QString &detail = {});
    // The same at another severity; a refused tag is worth more attention than a silent link.
    void noteCritical(const QString &kind, const QString &address, const QString &detail = {});

    // Refusals counted in the current minute, logged one by one or not.
    qint64 thisMinute() const { return m_windowTotal; }

private:
    void count(const QString &kind, const QString &address, const QString &detail, QtMsgType type);
    void write(QtMsgType type, const QString &line) const;
    void summarize();

    const QLoggingCategory &m_category;
    Timers *m_timers;
    QHash<QString, qint64> m_counts; // kind + '\n' + address
    QHash<QString, qint64> m_others; // per kind, for addresses beyond the table
    // The current minute: every refusal, those not logged one by one, each kind's count and the
    // addresses seen (up to the table's bound).
    qint64 m_windowTotal = 0;
    qint64 m_windowQuiet = 0;
    QHash<QString, qint64> m_windowKinds;
    QSet<QString> m_windowAddresses;
    bool m_windowOverflow = false;
    std::unique_ptr<QObject> m_summaryPending; // the summary's context while one is armed
};

} // namespace kestrel::Wire
