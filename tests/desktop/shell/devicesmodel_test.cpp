/*
 * Checks the devices page's model: which of its two pages shows, how the paired devices read as
 * rows, and how one is revoked. The model stands on the fixture's store of peers, its services
 * with the linked clients, and a pairing session. Changes to the store and the services reach its
 * rows without a call to the model. The page depends on the peers present when the model is made,
 * then on what the user chooses and on a pairing that finishes.
 */
#include "desktop/shell/devicesmodel.h"
#include "support/shellfixture.h"

namespace kestrel::test {
namespace {

using Page = DevicesModel::Page;
using Kind = PairingSession::PhaseKind;

class DevicesModelTest : public ShellFixture {
protected:
    // Call it after adding the peers that should be there from the start: with none, the model
    // opens on the pairing page. The locale and time zone are fixed because rows spell out dates.
    // The reference holds until the next make() or the end of the test.
    DevicesModel &make()
    {
        model = std::make_unique<DevicesModel>(store, services, session);
        model->setLocale(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc());
        return *model;
    }

    // Declared in the derived class, so it is destroyed before the fixture's store, services and
    // session, which it was built on.
    std::unique_ptr<DevicesModel> model;
};

TEST_F(DevicesModelTest, FirstUseShowsThePairingPageWithoutAWayBack)
{
    DevicesModel &m = make();
    EXPECT_EQ(m.page(), Page::pairing);
    // With no device ever paired there is no list to go back to.
    EXPECT_FALSE(m.showsBackToDevices());
}

TEST_F(DevicesModelTest, PagesFollowPeersAndTheUsersChoice)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone")));
    DevicesModel &m = make();
    EXPECT_EQ(m.page(), Page::list);
    m.pairAnother();
    EXPECT_EQ(m.page(), Page::pairing);
    EXPECT_TRUE(m.showsBackToDevices());
    // Opening the pairing page starts the session, and leaving it by the back button stops it, so
    // nothing pairs out of sight.
    EXPECT_TRUE(session.running());
    m.backToDevices();
    EXPECT_EQ(m.page(), Page::list);
    EXPECT_FALSE(session.running());
}

TEST_F(DevicesModelTest, RowsTellWhichDevicesAreLinkedNow)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Ada's iPhone"), DeviceRole::phone, 'a'));
    store.add(peer(QStringLiteral("p2"), QStringLiteral("Ada's iPhone"), DeviceRole::phone, 'b'));
    store.add(peer(QStringLiteral("m1"), QStringLiteral("Studio"), DeviceRole::mac, 'c'));
    DevicesModel &m = make();

    // This machine's own workspace is never taken for a device, whatever its name.
    services.setClients({{QStringLiteral("Studio"), true}});
    // Rows keep the order in which the peers were added, which the indexes below rely on. Studio
    // is listed as a client here and still reads as paired, not connected, because of the flag set
    // with it.
    QList<DevicesModel::Row> rows = m.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[2], (DevicesModel::Row{QStringLiteral("m1"), QStringLiteral("Studio"), QStringLiteral("macbook"),
                                          false, QStringLiteral("Paired Dec 9, 2025, 7:06 PM")}));
    EXPECT_EQ(rows[0].symbol, QStringLiteral("iphone.gen3"));

    // Two devices of one name both read as connected while a client of that name is linked.
    services.setClients({{QStringLiteral("Ada's iPhone"), false}});
    // Clients are matched to devices by name alone, so one linked client marks both rows; the
    // earlier list of clients was replaced as a whole.
    rows = m.rows();
    EXPECT_TRUE(rows[0].connectedNow);
    EXPECT_TRUE(rows[1].connectedNow);
    EXPECT_EQ(rows[0].detail, QStringLiteral("Connected now"));
    EXPECT_FALSE(rows[2].connectedNow);
}

// Two Macs that share a host name are told apart by the short form of their ids, in the rows
// and in the question that revokes one; a name of its own stays as it is.
TEST_F(DevicesModelTest, DevicesOfOneNameAreToldApartByTheirIds)
{
    store.add(peer(QStringLiteral("3F2A9C1E-0000-4000-8000-000000000001"), QStringLiteral("MacBook Pro"),
                   DeviceRole::mac, 'a'));
    store.add(peer(QStringLiteral("B71D04AA-0000-4000-8000-000000000002"), QStringLiteral("macbook pro "),
                   DeviceRole::mac, 'b'));
    store.add(peer(QStringLiteral("C0FFEE00-0000-4000-8000-000000000003"), QStringLiteral("Studio"), DeviceRole::mac,
                   'c'));
    DevicesModel &m = make();
    QStringList names;
    for (const DevicesModel::Row &row : m.rows())
        names.append(row.name);
    // Names count as equal without regard to letter case or outer spaces, yet each is shown as it
    // was given: the space at the end of "macbook pro " stays, hence two spaces before the dot.
    // The added part is the first six characters of the id, 3F2A9C from 3F2A9C1E.
    EXPECT_EQ(names, (QStringList{QStringLiteral("MacBook Pro \u00B7 3F2A9C"), QStringLiteral("macbook pro  \u00B7 B71D04"),
                                  QStringLiteral("Studio")}));
    m.askToRevoke(QStringLiteral("B71D04AA-0000-4000-8000-000000000002"));
    EXPECT_EQ(m.revokeTitle(), QStringLiteral("Revoke macbook pro  \u00B7 B71D04?"));
}

// The short time of a locale whose format has seconds (C) loses them, as on the other pages.
TEST_F(DevicesModelTest, ThePairingTimeIsToTheMinuteInEveryLocale)
{
    store.add(peer(QStringLiteral("m1"), QStringLiteral("Studio"), DeviceRole::mac, 'c'));
    DevicesModel &m = make();
    // The locale decides the month's name and the clock, 7:06 PM or 19:06, while the order of
    // month, day and year stays the same in all three.
    const struct {
        QLocale locale;
        QString detail;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("Paired Dec 9, 2025, 7:06 PM")},
        {QLocale::c(), QStringLiteral("Paired Dec 9, 2025, 19:06")},
        {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("Paired Dez. 9, 2025, 19:06")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // Setting the locale on a live model is enough; the rows read next already follow it.
        m.setLocale(c.locale, QTimeZone::utc());
        ASSERT_EQ(m.rows().size(), 1);
        EXPECT_EQ(m.rows()[0].detail, c.detail);
    }
}

TEST_F(DevicesModelTest, RevokingAsksFirst)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone"), DeviceRole::phone, 'a'));
    store.add(peer(QStringLiteral("p2"), QStringLiteral("Tablet"), DeviceRole::phone, 'b'));
    DevicesModel &m = make();

    // Asking only opens the question. Dismissing it leaves both peers in the store; only
    // confirmRevoke() removes one.
    m.askToRevoke(QStringLiteral("p2"));
    ASSERT_TRUE(m.revoking());
    EXPECT_EQ(m.revokeTitle(), QStringLiteral("Revoke Tablet?"));
    m.dismissRevoke();
    EXPECT_FALSE(m.revoking());
    EXPECT_EQ(store.peers().size(), 2);

    m.askToRevoke(QStringLiteral("p2"));
    m.confirmRevoke();
    EXPECT_FALSE(m.revoking());
    // The model's own list has followed the store, and the page has not moved.
    EXPECT_EQ(m.peers().size(), 1);
    EXPECT_EQ(m.page(), Page::list);

    // The last one gone, the list stays, empty, and nothing pairs until the user asks.
    EXPECT_EQ(m.pairButtonTitle(), QStringLiteral("Pair Another Device…"));
    m.askToRevoke(QStringLiteral("p1"));
    m.confirmRevoke();
    EXPECT_TRUE(store.peers().isEmpty());
    // Compare the first use, where an empty store opens the pairing page: a list emptied by
    // revoking must not start a pairing by itself.
    EXPECT_EQ(m.page(), Page::list);
    EXPECT_TRUE(m.rows().isEmpty());
    EXPECT_FALSE(session.running());
    EXPECT_EQ(m.pairButtonTitle(), QStringLiteral("Pair a Device…"));
    // No question is open any more, so the title has no name to put in.
    EXPECT_EQ(m.revokeTitle(), QStringLiteral("Revoke ?"));

    m.pairAnother();
    EXPECT_EQ(m.page(), Page::pairing);
    EXPECT_TRUE(session.running());
    EXPECT_TRUE(m.showsBackToDevices()) << "the empty list is there to go back to";
    m.backToDevices();
    EXPECT_EQ(m.page(), Page::list);
    EXPECT_FALSE(session.running());
}

TEST_F(DevicesModelTest, APairingReturnsToTheListOnlyWhenDone)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Old phone"), DeviceRole::phone, 'a'));
    DevicesModel &m = make();
    m.pairAnother();
    // A change of the store while still pairing refreshes the list but keeps the page.
    store.add(peer(QStringLiteral("p2"), QStringLiteral("Other"), DeviceRole::phone, 'b'));
    EXPECT_EQ(m.page(), Page::pairing);
    EXPECT_EQ(m.peers().size(), 2);

    // The other device, from the fixture, starts as well, and polling lets the two find each
    // other. Both sides then have to approve, and another round of polls carries the approvals
    // across; the session is paired only after that.
    phone->session.start();
    polls();
    ASSERT_EQ(session.phaseKind(), Kind::peerFound);
    session.approve();
    phone->session.approve();
    polls();
    ASSERT_EQ(session.phaseKind(), Kind::paired);
    // Nobody called backToDevices(): the finished pairing itself brought the list back, with the
    // new device as its last row.
    EXPECT_EQ(m.page(), Page::list);
    EXPECT_EQ(m.rows().last().name, QStringLiteral("Ada's iPhone"));
}

} // namespace
} // namespace kestrel::test
