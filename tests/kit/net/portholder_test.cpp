#include "kit/net/portholder.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// The process that listens is found through the kernel's own tables, on IPv4 and on the
// dual-stack socket a server listening on every interface holds; a port nobody listens on has
// no holder.
TEST(PortHolder, NamesTheProcessThatListens)
{
    QFile comm(QStringLiteral("/proc/self/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    const QString self = QString::fromLocal8Bit(comm.readLine().trimmed());
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Any)}) {
        SCOPED_TRACE(address.toString().toStdString());
        QTcpServer server;
        ASSERT_TRUE(server.listen(address, 0));
        const auto holder = PortHolder::find(server.serverPort());
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->pid, QCoreApplication::applicationPid());
        EXPECT_EQ(holder->name, self);
        EXPECT_EQ(holder->describe(), self + QStringLiteral(" (process ") +
                                          QString::number(QCoreApplication::applicationPid()) + u')');
        const quint16 port = server.serverPort();
        server.close();
        EXPECT_FALSE(PortHolder::find(port));
    }
}

} // namespace
} // namespace kestrel
