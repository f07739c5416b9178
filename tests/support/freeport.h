#pragma once

#include <QTcpServer>

namespace kestrel::test {

// A loopback port nothing listens on right now, for services whose port comes from the
// settings and must never be their real default in a test.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace kestrel::test
