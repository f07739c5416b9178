#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace kestrel::Wire {

// Keeps refused authentications from flooding the log: the first refusal from an address
// is logged, then every hundredth, with the count so far. Anyone can send refusals, so the
// table is bounded: addresses beyond it share one count. One per server, shared by its links;
// main thread only.
class RefusalLog {
public:
    static constexpr qint64 logEvery = 100;
    static constexpr qsizetype maxAddresses = 4096;

    // Counts one refusal from the address (empty when the link has none) and writes the line
    // when this one is due.
    void note(const QString &address, const QString &name);

private:
    QHash<QString, qint64> m_counts;
    qint64 m_others = 0;
};

} // namespace kestrel::Wire
