// What the punched benches share: the readings of tests/support/punchreadings.h on real sockets,
// the load they ran under, and medians over their runs.
#pragma once

#include "support/punchreadings.h"
#include "verdict.h"

#include <QFile>

#include <vector>

namespace kestrel::bench {

using test::NetLab;
using test::Reading;
using test::readWithCumulativeAckPhone;
using test::readWithOwnClient;
using test::readWithTcp;

// The machine's load, as /proc/loadavg gives it.
inline QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().trimmed();
}

inline QByteArray benchPayload(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + (i >> 11));
    return bytes;
}

// The median of one figure over the readings.
template <typename Figure>
double medianOver(const std::vector<Reading> &readings, Figure figure)
{
    std::vector<double> values;
    for (const Reading &r : readings)
        values.push_back(figure(r));
    return medianOf(values);
}

} // namespace kestrel::bench
