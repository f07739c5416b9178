/*
 * Checks what the pairing page shows for each phase of a pairing, then that the page's model
 * steers a live session. The plain tests pass a hand-made phase to contentFor() and compare the
 * value that comes back, so they need no session. The fixture tests put a PairingPhaseModel over a
 * PairingSession and drive it through shown(), approve(), tryAgain() and hidden(), while the
 * phone's session plays the other device where one is needed. Each step on the phone is followed
 * by polls() before this side is checked.
 */
#include "desktop/shell/pairingphasemodel.h"
#include "support/shellfixture.h"

namespace kestrel::test {
namespace {

using Kind = PairingSession::PhaseKind;
using Phase = PairingSession::Phase;
using Content = PairingPhaseModel::Content;
using Button = PairingPhaseModel::Button;

// The five and seven character codes bracket the one length that is split, so a condition loosened
// to "six or more" or "up to six" fails here. The null code must stay empty, without a stray
// space.
TEST(PairingPhaseModelTest, CodeReadsInTwoGroupsOnlyWhenSixLong)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("123456"), QStringLiteral("123 456")},
        {QStringLiteral("12345"), QStringLiteral("12345")},
        {QStringLiteral("1234567"), QStringLiteral("1234567")},
        {QString(), QString()},
    };
    for (const auto &[code, shown] : cases) {
        SCOPED_TRACE(code.toStdString());
        EXPECT_EQ(PairingPhaseModel::grouped(code), shown);
    }
    // Takes the ungrouped code. Spacing the digits out lets a screen reader say them one at a time
    // instead of as one number, and the leading zero has to survive.
    EXPECT_EQ(PairingPhaseModel::accessibleCode(QStringLiteral("042917")), QStringLiteral("Pairing code 0 4 2 9 1 7"));
}

TEST(PairingPhaseModelTest, EachPhaseShowsItsItems)
{
    // Kept for the whole-value comparison with the initializing phase, which covers more than the
    // two fields checked here.
    const Content ready = PairingPhaseModel::contentFor(Phase::idle());
    EXPECT_TRUE(ready.spinner);
    EXPECT_EQ(ready.body, QStringLiteral("Getting ready…"));
    // Starting looks exactly like nothing running yet.
    EXPECT_EQ(PairingPhaseModel::contentFor(Phase::of(Kind::initializing)), ready);

    const Content looking = PairingPhaseModel::contentFor(Phase::of(Kind::waitingForPeer));
    EXPECT_TRUE(looking.spinner);
    EXPECT_EQ(looking.headline, QStringLiteral("Looking for your other device…"));
    // Where the devices meet on this system, and what keeps it shared: no account of any kind.
    EXPECT_TRUE(looking.body.startsWith(QStringLiteral("Open Kestrel on your other device.")));
    EXPECT_TRUE(looking.body.contains(QStringLiteral("CloudFolder setting"))) << looking.body.toStdString();
    EXPECT_FALSE(looking.body.contains(QStringLiteral("iCloud"))) << looking.body.toStdString();
    // A problem that keeps this device unseen is told in place of the hint, the spinner kept.
    const QString unlisted = PairingSession::unlistedText(QStringLiteral("The record <device-directory> is too large."));
    // The problem travels as the phase's fourth member while its kind stays waitingForPeer, which
    // is why headline and spinner must not change.
    const Content stuck = PairingPhaseModel::contentFor(Phase{Kind::waitingForPeer, {}, {}, unlisted});
    EXPECT_TRUE(stuck.spinner);
    EXPECT_EQ(stuck.headline, looking.headline);
    // The reason holds angle brackets. The body is rich text, so unescaped they would be read as a
    // tag and the record's name would disappear from the message.
    EXPECT_EQ(stuck.body, unlisted.toHtmlEscaped());

    const Content found = PairingPhaseModel::contentFor(Phase::peerFound(QStringLiteral("Ada's iPhone"),
                                                                            QStringLiteral("042917")));
    // One raw code gives two forms: grouped for the eye, spelt out for accessibility.
    EXPECT_EQ(found.code, QStringLiteral("042 917"));
    EXPECT_EQ(found.codeAccessibleName, QStringLiteral("Pairing code 0 4 2 9 1 7"));
    EXPECT_EQ(found.body, QStringLiteral("Found <b>Ada's iPhone</b>. Make sure it shows this same code, then "
                                         "approve on both devices."));
    EXPECT_EQ(found.button, Button::approve);
    EXPECT_FALSE(found.spinner);

    // After Approve the code stays and the waiting row replaces the button.
    const Content waiting = PairingPhaseModel::contentFor(Phase::waitingForPeerApproval(QStringLiteral("Ada's iPhone"),
                                                                                     QStringLiteral("042917")));
    EXPECT_EQ(waiting.code, QStringLiteral("042 917"));
    EXPECT_EQ(waiting.waiting, QStringLiteral("Waiting for you to approve on Ada's iPhone…"));
    // With the button gone, the same attempt cannot be approved a second time from the page.
    EXPECT_EQ(waiting.button, Button::none);

    const Content paired = PairingPhaseModel::contentFor(Phase::paired(QStringLiteral("Ada's iPhone")));
    EXPECT_EQ(paired.symbol, QStringLiteral("checkmark.seal.fill"));
    EXPECT_EQ(paired.symbolTint, PairingPhaseModel::Tint::green);
    EXPECT_EQ(paired.headline, QStringLiteral("Paired with Ada's iPhone"));

    // Texts of the attempt are shown as they stand, never as markup.
    const Content failed = PairingPhaseModel::contentFor(Phase::failed(QStringLiteral("<b>no</b> network")));
    EXPECT_EQ(failed.symbol, QStringLiteral("exclamationmark.triangle"));
    EXPECT_EQ(failed.symbolTint, PairingPhaseModel::Tint::orange);
    EXPECT_EQ(failed.body, QStringLiteral("&lt;b&gt;no&lt;/b&gt; network"));
    EXPECT_EQ(failed.button, Button::tryAgain);

    const Content noAccount = PairingPhaseModel::contentFor(Phase::noICloud(QStringLiteral("Sign in.")));
    EXPECT_EQ(noAccount.symbol, QStringLiteral("icloud.slash"));
    EXPECT_EQ(noAccount.body, QStringLiteral("Sign in."));
    // Unlike a failure, this phase offers no button; the last test calls tryAgain() on the model
    // directly.
    EXPECT_EQ(noAccount.button, Button::none);
}

// Adds nothing to the fixture but a suite name of its own. GoogleTest builds a new fixture object
// for each test.
class PairingPhaseFlowTest : public ShellFixture {};

TEST_F(PairingPhaseFlowTest, AWholePairingThroughTheModel)
{
    PairingPhaseModel model(session);
    model.shown();
    EXPECT_EQ(model.content().headline, QStringLiteral("Looking for your other device…"));
    phone->session.start();
    polls();
    ASSERT_EQ(model.content().button, Button::approve);
    // The expected code comes from the phone's session, so a match shows that both devices arrived
    // at the same code, not merely that the model repeats its own.
    const QString code = PairingPhaseModel::grouped(phone->session.code());
    EXPECT_EQ(model.content().code, code);
    EXPECT_TRUE(model.content().body.contains(QStringLiteral("<b>Ada's iPhone</b>")));

    // Checked without polls() in between: the waiting row must follow from the approval on this
    // side alone.
    model.approve();
    EXPECT_EQ(model.content().code, code);
    EXPECT_EQ(model.content().waiting, QStringLiteral("Waiting for you to approve on Ada's iPhone…"));
    EXPECT_EQ(model.content().button, Button::none);

    phone->session.approve();
    polls();
    EXPECT_EQ(model.content().headline, QStringLiteral("Paired with Ada's iPhone"));
    // Going away after pairing keeps the outcome.
    model.hidden();
    EXPECT_EQ(session.phaseKind(), Kind::paired);
    // An assertion rather than an expectation, because first() must not be called on an empty
    // list.
    ASSERT_EQ(store.peers().size(), 1);
    EXPECT_EQ(store.peers().first().name, QStringLiteral("Ada's iPhone"));
}

TEST_F(PairingPhaseFlowTest, HidingEndsAnUnfinishedAttempt)
{
    PairingPhaseModel model(session);
    model.shown();
    phone->session.start();
    polls();
    // Makes sure the attempt is really halfway. Had it never left idle, the check after hidden()
    // would prove nothing.
    ASSERT_EQ(session.phaseKind(), Kind::peerFound);
    model.hidden();
    EXPECT_EQ(session.phaseKind(), Kind::idle);
    EXPECT_FALSE(session.running());
}

TEST_F(PairingPhaseFlowTest, TryAgainStartsANewAttemptOnceTheEndedOneIsCancelled)
{
    // Signed out: the attempt ends by itself and keeps its handle.
    FolderCloudDatabase signedOut(world.cloud.folder(), {&mac->settings, mac->id});
    // Has to be set before shown(), which runs the attempt into the signed-out phase within the
    // call.
    mac->settings.setString(QString(FolderCloudDatabase::accountStatusKey), QStringLiteral("noAccount"));
    // Locals are destroyed in reverse order, so the model goes before this session, and the
    // session before its database.
    PairingSession signedOutSession(PairingCloud(signedOut, mac->id), store, world.timers, world.clock(),
                                    PairingDevice::options(QStringLiteral("Studio")));
    PairingPhaseModel model(signedOutSession);
    model.shown();
    EXPECT_EQ(model.content().symbol, QStringLiteral("icloud.slash"));

    mac->settings.setString(QString(FolderCloudDatabase::accountStatusKey), QStringLiteral("available"));
    model.shown(); // a held attempt: nothing happens
    // The account is available by now, yet neither the changed setting nor showing the page again
    // moves the phase.
    EXPECT_EQ(signedOutSession.phaseKind(), Kind::noICloud);
    model.tryAgain();
    // Only tryAgain() replaces the ended attempt, and the new one gets past the account check to
    // waiting within the same call.
    EXPECT_EQ(signedOutSession.phaseKind(), Kind::waitingForPeer);
}

} // namespace
} // namespace kestrel::test
