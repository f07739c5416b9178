#include "kit/wire/refusallog.h"

#include "kit/core/log.h"
#include "kit/core/logtext.h"

namespace kestrel::Wire {

void RefusalLog::note(const QString &address, const QString &name)
{
    qint64 *count = nullptr;
    QString from;
    if (auto it = m_counts.find(address); it != m_counts.end()) {
        count = &*it;
    } else if (m_counts.size() < maxAddresses) {
        count = &*m_counts.insert(address, 0);
    } else {
        count = &m_others;
        from = QStringLiteral("other addresses");
    }
    if (from.isEmpty())
        from = address.isEmpty() ? QStringLiteral("an unknown address") : logText(address);
    const qint64 n = ++*count;
    if (n != 1 && n % logEvery != 0)
        return;
    if (n == 1)
        qCCritical(lcServer, "auth failed for '%s' from %s", qUtf8Printable(logText(name)), qUtf8Printable(from));
    else
        qCCritical(lcServer, "auth failed for '%s' from %s, %lld refusals", qUtf8Printable(logText(name)),
                   qUtf8Printable(from), n);
}

} // namespace kestrel::Wire
