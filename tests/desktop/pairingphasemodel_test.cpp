/*
 * Checks how a phase of pairing becomes what the page shows, and how the page's actions reach the
 * attempt. The first two tests need no model: they call its static functions with a code or a
 * phase and compare the result. The last two put a model over a ScriptedPairing, move that from
 * phase to phase with set(), and read the calls it noted, where the order matters as much as the
 * calls.
 */
#include "desktop/shell/pairingphasemodel.h"
#include "shellfixture.h"

namespace kestrel::test {
namespace {

using Kind = PairingPhase::Kind;
using Content = PairingPhaseModel::Content;
using Button = PairingPhaseModel::Button;

TEST(PairingPhaseModelTest, CodeReadsInTwoGroupsOnlyWhenSixLong)
{
    // Only six characters are split, three and three; any other length, the empty code included,
    // comes back unchanged and without a stray space.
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
    // The digits are spaced so that a screen reader says them one by one, and the leading zero
    // must stay.
    EXPECT_EQ(PairingPhaseModel::accessibleCode(QStringLiteral("042917")), QStringLiteral("Pairing code 0 4 2 9 1 7"));
}

TEST(PairingPhaseModelTest, EachPhaseShowsItsItems)
{
    // Content is a plain value and is compared as a whole below, so a field that differs between
    // idle and initializing fails the test even if it isn't named here.
    const Content ready = PairingPhaseModel::contentFor(PairingPhase::idle());
    EXPECT_TRUE(ready.spinner);
    EXPECT_EQ(ready.body, QStringLiteral("Getting ready…"));
    // Starting looks exactly like nothing running yet.
    EXPECT_EQ(PairingPhaseModel::contentFor(PairingPhase::of(Kind::initializing)), ready);

    const Content looking = PairingPhaseModel::contentFor(PairingPhase::of(Kind::waitingForPeer));
    EXPECT_TRUE(looking.spinner);
    EXPECT_EQ(looking.headline, QStringLiteral("Looking for your other device…"));
    EXPECT_EQ(looking.body, QStringLiteral("Open Kestrel on your other device. The devices find each other through "
                                           "your iCloud account \u2014 nothing to type."));

    // The body is rich text: the bold tags around the device's name come from the model, not from
    // the phase.
    const Content found = PairingPhaseModel::contentFor(PairingPhase::found(QStringLiteral("Ada's iPhone"),
                                                                            QStringLiteral("042917")));
    EXPECT_EQ(found.code, QStringLiteral("042 917"));
    EXPECT_EQ(found.codeAccessibleName, QStringLiteral("Pairing code 0 4 2 9 1 7"));
    EXPECT_EQ(found.body, QStringLiteral("Found <b>Ada's iPhone</b>. Make sure it shows this same code, then "
                                         "approve on both devices."));
    EXPECT_EQ(found.button, Button::approve);
    EXPECT_FALSE(found.spinner);

    // After Approve the code stays and the waiting row replaces the button.
    const Content waiting = PairingPhaseModel::contentFor(PairingPhase::awaitingPeer(QStringLiteral("Ada's iPhone"),
                                                                                     QStringLiteral("042917")));
    // The same code as before in the same grouping, so that the two screens can still be compared
    // while the other side has not approved.
    EXPECT_EQ(waiting.code, QStringLiteral("042 917"));
    EXPECT_EQ(waiting.waiting, QStringLiteral("Waiting for you to approve on Ada's iPhone…"));
    EXPECT_EQ(waiting.button, Button::none);

    const Content paired = PairingPhaseModel::contentFor(PairingPhase::paired(QStringLiteral("Ada's iPhone")));
    EXPECT_EQ(paired.symbol, QStringLiteral("checkmark.seal.fill"));
    EXPECT_EQ(paired.symbolTint, PairingPhaseModel::Tint::green);
    EXPECT_EQ(paired.headline, QStringLiteral("Paired with Ada's iPhone"));

    // Texts of the attempt are shown as they stand, never as markup.
    const Content failed = PairingPhaseModel::contentFor(PairingPhase::failed(QStringLiteral("<b>no</b> network")));
    EXPECT_EQ(failed.symbol, QStringLiteral("exclamationmark.triangle"));
    EXPECT_EQ(failed.symbolTint, PairingPhaseModel::Tint::orange);
    // The angle brackets come out as entities because the body is read as rich text; unescaped,
    // the message would turn bold and lose its tags.
    EXPECT_EQ(failed.body, QStringLiteral("&lt;b&gt;no&lt;/b&gt; network"));
    EXPECT_EQ(failed.button, Button::tryAgain);

    const Content noAccount = PairingPhaseModel::contentFor(PairingPhase::noICloud(QStringLiteral("Sign in.")));
    EXPECT_EQ(noAccount.symbol, QStringLiteral("icloud.slash"));
    EXPECT_EQ(noAccount.body, QStringLiteral("Sign in."));
    // Unlike a failure, a missing account offers no button to try again.
    EXPECT_EQ(noAccount.button, Button::none);
}

TEST(PairingPhaseModelTest, AWholePairingThroughTheButtons)
{
    ScriptedPairing attempt;
    PairingPhaseModel model(attempt);
    // shown() is what starts the attempt; building the model alone doesn't.
    model.shown();
    EXPECT_TRUE(model.content().spinner);
    attempt.set(PairingPhase::of(Kind::waitingForPeer));
    attempt.set(PairingPhase::found(QStringLiteral("Phone"), QStringLiteral("123456")));
    EXPECT_EQ(model.content().button, Button::approve);
    model.approve();
    // approve() has moved the attempt on to waiting for the other side, without a set() from the
    // test; the code is still there and the waiting text has appeared.
    EXPECT_EQ(model.content().code, QStringLiteral("123 456"));
    EXPECT_FALSE(model.content().waiting.isEmpty());
    attempt.set(PairingPhase::paired(QStringLiteral("Phone")));
    model.hidden();
    // Going away after pairing keeps the outcome.
    EXPECT_EQ(attempt.phase(), PairingPhase::paired(QStringLiteral("Phone")));
    // hidden() cancels even after a finished pairing, so cancel() has to leave a paired phase
    // alone, as checked above.
    EXPECT_EQ(attempt.calls, (QStringList{QStringLiteral("start"), QStringLiteral("approve"), QStringLiteral("cancel")}));
}

TEST(PairingPhaseModelTest, TryAgainStartsANewAttemptAfterAFailure)
{
    ScriptedPairing attempt;
    PairingPhaseModel model(attempt);
    model.shown();
    attempt.set(PairingPhase::failed(QStringLiteral("The network is down.")));
    // The failed loop still holds its handle: starting alone would do nothing.
    model.shown();
    // Showing the page again leaves the failure on screen.
    EXPECT_EQ(attempt.phase().kind, Kind::failed);
    model.tryAgain();
    EXPECT_EQ(attempt.phase().kind, Kind::initializing);
    // The first two calls belong to the two shown() calls and are skipped. The cancel has to come
    // before the start: it lets go of the failed attempt, without which the start would have no
    // effect.
    EXPECT_EQ(attempt.calls.mid(2), (QStringList{QStringLiteral("cancel"), QStringLiteral("start")}));
}

} // namespace
} // namespace kestrel::test
