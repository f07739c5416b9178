#include "kit/wire/refusallog.h"

#include "kit/core/logtext.h"
#include "kit/core/timers.h"

#include <QMessageLogger>

#include <algorithm>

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

void RefusalLog::count(const QString &kind, const QString &address, const QString &detail, QtMsgType type)
{
    qint64 *counter = nullptr;
    const QString key = kind + u'\n' + address;
    bool ownCount = true;
    if (auto it = m_counts.find(key); it != m_counts.end()) {
        counter = &*it;
    } else if (m_counts.size() < maxAddresses) {
        counter = &*m_counts.insert(key, 0);
    } else {
        counter = &m_others[kind];
        ownCount = false;
    }
    const qint64 n = ++*counter;

    ++m_windowTotal;
    ++m_windowKinds[kind];
    if (m_windowAddresses.size() < maxAddresses)
        m_windowAddresses.insert(address);
    else if (!m_windowAddresses.contains(address))
        m_windowOverflow = true;
    if (!m_summaryPending) {
        m_summaryPending = std::make_unique<QObject>();
        m_timers->after(summaryEvery, m_summaryPending.get(), [this] { summarize(); });
    }

    if (n != 1 && n % logEvery != 0) {
        ++m_windowQuiet;
        return;
    }
    const QString from = !ownCount        ? QStringLiteral("other addresses")
                         : address.isEmpty() ? QStringLiteral("an unknown address")
                                             : logText(address);
    QString line = kind;
    if (!detail.isEmpty())
        line += u' ' + detail;
    line += QStringLiteral(" from ") + from;
    if (n != 1)
        line += QStringLiteral(", %1 so far").arg(n);
    write(type, line);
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

void RefusalLog::summarize()
{
    // The context goes once the call is over: the timers hold no pointer into a dead object.
    QObject *const context = m_summaryPending.release();
    context->deleteLater();
    if (m_windowQuiet > 0) {
        // Most first, so the line leads with what the minute was about.
        QList<std::pair<QString, qint64>> kinds;
        for (auto it = m_windowKinds.cbegin(); it != m_windowKinds.cend(); ++it)
            kinds.append({it.key(), it.value()});
        std::sort(kinds.begin(), kinds.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        QStringList parts;
        for (const auto &[kind, n] : kinds)
            parts.append(QStringLiteral("%1 %2").arg(kind).arg(n));
        write(QtWarningMsg, QStringLiteral("in the last minute, refused or closed: %1 (from %2%3 addresses; %4)")
                                .arg(m_windowTotal)
                                .arg(m_windowOverflow ? QStringLiteral("more than ") : QString())
                                .arg(m_windowAddresses.size())
                                .arg(parts.join(QStringLiteral(", "))));
    }
    m_windowTotal = 0;
    m_windowQuiet = 0;
    m_windowKinds.clear();
    m_windowAddresses.clear();
    m_windowOverflow = false;
}

} // namespace kestrel::Wire
