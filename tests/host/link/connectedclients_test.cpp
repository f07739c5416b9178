/*
 * Follows one registry of connected links through three arrivals and three departures, checking
 * its order, the time of last contact, the device name to show and the number of change signals.
 * Time comes from a variable the test sets by hand.
 */
#include "host/link/connectedclients.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ConnectedClients, KeepsLinksInOrderAndNamesTheLatestDevice)
{
    double clock = 100;
    // Captured by reference, so each assignment to clock below moves the registry's time.
    ConnectedClients clients([&] { return Date{clock}; });
    QSignalSpy changes(&clients, &ConnectedClients::changed);
    EXPECT_FALSE(clients.lastSeen());
    EXPECT_FALSE(clients.phoneName());

    const QUuid phone = clients.connected(QStringLiteral("Phone"), false);
    clock = 101;
    const QUuid tablet = clients.connected(QStringLiteral("Tablet"), false);
    clock = 102;
    const QUuid workspace = clients.connected(QStringLiteral("This Mac"), true);
    EXPECT_EQ(clients.lastSeen(), Date{102});
    ASSERT_EQ(clients.clients().size(), 3);
    EXPECT_EQ(clients.clients()[2], (ConnectedClients::Client{workspace, QStringLiteral("This Mac"), true, Date{102}}));
    // The workspace's own link is never the device shown.
    EXPECT_EQ(clients.phoneName(), QStringLiteral("Tablet"));

    clock = 103;
    clients.disconnected(tablet);
    EXPECT_EQ(clients.phoneName(), QStringLiteral("Phone"));
    clock = 104;
    clients.disconnected(QUuid::createUuid()); // unknown: nothing removed, still seen
    EXPECT_EQ(clients.clients().size(), 2);
    EXPECT_EQ(clients.lastSeen(), Date{104});
    clients.disconnected(phone);
    // Only the workspace's link is left, and it never supplies a name.
    EXPECT_FALSE(clients.phoneName());
    // Three connects and three disconnects, the one with the unknown id included.
    EXPECT_EQ(changes.count(), 6);
}

} // namespace
} // namespace kestrel
