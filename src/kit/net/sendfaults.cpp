/*
 * Remembers the last refusal and how often it repeated, and decides from the two whether a refused
 * send becomes a log line.
 */
#include "kit/net/sendfaults.h"

#include "kit/core/log.h"

#include <cstring>

namespace kestrel {

void SendFaults::note(int code, const QString &destination)
{
    if (m_last && m_last->code == code && m_last->destination == destination) {
        // Repeats 1 to 99 return here; the 100th goes on and is logged with its count.
        if (++m_repeats % logEvery != 0)
            return;
    } else {
        m_last = Fault{code, destination};
        m_repeats = 0;
    }
    QString line = destination + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)) +
                   QStringLiteral(" (errno ") + QString::number(code) + u')';
    if (m_repeats >= 1)
        line += QStringLiteral(", ") + QString::number(m_repeats) + QStringLiteral(" repeats");
    qCCritical(lcPunch, "send refused to %s", qUtf8Printable(line));
}

} // namespace kestrel
