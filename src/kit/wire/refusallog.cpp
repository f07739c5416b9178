/*
 * Turns a stream of refusals into few log lines by keeping one entry per kind in a map. Both
 * public entry points go through count(), which writes a line and opens a window or, while one is
 * open, only adds to the entry's tallies. When the window ends, closeWindow() writes a summary and
 * opens the next one, or erases the entry if nothing more came. Between calls, an entry exists
 * only while its window is open.
 */
#include "kit/wire/refusallog.h"

#include "kit/core/logtext.h"
#include "kit/core/timers.h"

#include <QMessageLogger>

namespace kestrel::Wire {

RefusalLog::RefusalLog(const QLoggingCategory &category, Timers *timers)
    : m_category(category), m_timers(timers ? timers : &Timers::system())
{
}

RefusalLog::~RefusalLog() = default;

void RefusalLog::note(const QString &kind, const QString &address, const QString &detail)
{
    count(kind, address, detail, QtWarningMsg);
}

void RefusalLog::noteCritical(const QString &kind, const QString &address, const QString &detail)
{
    count(kind, address, detail, QtCriticalMsg);
}

qint64 RefusalLog::unlisted() const
{
    qint64 n = 0;
    for (const auto &[kind, state] : m_kinds)
        n += state.quiet;
    return n;
}

void RefusalLog::count(const QString &kind, const QString &address, const QString &detail, QtMsgType type)
{
    Kind &state = m_kinds[kind];
    // QtCriticalMsg is the greater value, so one critical refusal makes the summary critical, and
    // it stays so until the entry is erased.
    state.type = std::max(state.type, type);
    if (state.windowOpen) {
        ++state.quiet;
        const size_t hashed = qHash(address);
        // With 4096 hashes held, a repeated address changes nothing, while a new one makes the
        // summary say "more than 4096".
        if (state.addresses.size() < maxAddresses)
            state.addresses.insert(hashed);
        else if (!state.addresses.contains(hashed))
            state.moreAddresses = true;
        return;
    }
    QString line = kind;
    if (!detail.isEmpty())
        line += u' ' + detail;
    line += QStringLiteral(" from ") + (address.isEmpty() ? QStringLiteral("an unknown address") : logText(address));
    write(type, line);
    openWindow(kind, state);
}

void RefusalLog::openWindow(const QString &kind, Kind &state)
{
    state.windowOpen = std::make_unique<QObject>();
    // The kind is captured by value, since the caller's string may be gone when the window ends.
    m_timers->after(window, state.windowOpen.get(), [this, kind] { closeWindow(kind); });
}

void RefusalLog::closeWindow(const QString &kind)
{
    const auto found = m_kinds.find(kind);
    if (found == m_kinds.end())
        return;
    Kind &state = found->second;
    // The context goes once the call is over: the timers hold no pointer into a dead object.
    state.windowOpen.release()->deleteLater();
    if (state.quiet == 0) {
        m_kinds.erase(found);
        return;
    }
    // The address of a first line is not in the set: five refusals from one address give that
    // line, then "4 more" from 1.
    write(state.type, QStringLiteral("%1: %2 more in the last %3 s, from %4%5 addresses")
                          .arg(kind)
                          .arg(state.quiet)
                          .arg(qlonglong(window.count()))
                          .arg(state.moreAddresses ? QStringLiteral("more than ") : QString())
                          .arg(state.addresses.size()));
    state.quiet = 0;
    state.addresses.clear();
    state.moreAddresses = false;
    // Still coming: the next window is summed up too, so a flood writes one line per window.
    openWindow(kind, state);
}

void RefusalLog::write(QtMsgType type, const QString &line) const
{
    QMessageLogger logger(nullptr, 0, nullptr, m_category.categoryName());
    if (type == QtCriticalMsg) {
        if (m_category.isCriticalEnabled())
            logger.critical("%s", qUtf8Printable(line));
    } else if (m_category.isWarningEnabled()) {
        logger.warning("%s", qUtf8Printable(line));
    }
}

} // namespace kestrel::Wire
