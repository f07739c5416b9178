// The owner check before an approval: the system's password prompt in the window, and the five
// minutes a success counts for. The system's check itself is a fake here.
#include "desktop/conversation/ownercheck.h"
#include "desktop/conversation/ownerpromptdialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class FakeAuthenticator final : public OwnerAuthenticator {
public:
    bool available() const override { return canAsk; }
    QString account() const override { return u"ada"_s; }
    QCoro::Task<bool> check(QByteArray secret) override
    {
        tried.append(QString::fromUtf8(secret));
        const bool passed = secret == password;
        wipeSecret(secret);
        co_return passed;
    }

    bool canAsk = true;
    QByteArray password = "hunter2";
    QStringList tried;
};

void settle()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

TEST(SystemOwnerCheckTest, AsksWhereTheSystemCanAndASuccessCountsForFiveMinutes)
{
    FakeAuthenticator system;
    Date now{1000};
    QList<QByteArray> typed;   // what the person types, one entry per try; a missing one cancels
    QStringList shown;         // the prompts that came on screen
    SystemOwnerCheck check(
        system,
        [&](OwnerPrompt &prompt) -> QCoro::Task<> {
            shown.append(prompt.reason() + u" | "_s + prompt.request());
            while (!prompt.done()) {
                if (typed.isEmpty()) {
                    prompt.cancel();
                    break;
                }
                prompt.submit(typed.takeFirst());
                settle();
            }
            co_return;
        },
        [&] { return now; });
    const auto confirm = [&] { return QCoro::waitFor(check.confirm(u"Approve the agent's request"_s, u"bash\nls"_s)); };

    // Cancelled, then wrong three times: nothing passes, and nothing is remembered. Only the
    // refusal is worth telling the person about; a cancel was their own doing.
    EXPECT_FALSE(confirm());
    EXPECT_EQ(check.refusal(), std::nullopt);
    typed = {"a", "b", "c"};
    EXPECT_FALSE(confirm());
    EXPECT_EQ(check.refusal(), OwnerPrompt::refusedText);
    EXPECT_EQ(system.tried, (QStringList{u"a"_s, u"b"_s, u"c"_s}));
    EXPECT_EQ(shown.size(), 2);
    EXPECT_EQ(shown.constFirst(), u"Approve the agent's request | bash\nls"_s) << "the prompt shows the request";

    // Wrong once, then right: approved, and asked no more for five minutes.
    typed = {"nope", "hunter2"};
    EXPECT_TRUE(confirm());
    EXPECT_EQ(check.refusal(), std::nullopt) << "a refusal is only the last answer's";
    EXPECT_EQ(shown.size(), 3);
    now = Date{1000 + 4 * 60 + 59};
    EXPECT_TRUE(confirm());
    EXPECT_EQ(shown.size(), 3) << "within five minutes of the password";
    now = Date{1000 + 5 * 60 + 1};
    typed = {"hunter2"};
    EXPECT_TRUE(confirm());
    EXPECT_EQ(shown.size(), 4) << "five minutes on, the password is asked again";
    now = Date{900};
    EXPECT_FALSE(confirm()) << "a clock set back proves nothing";
    EXPECT_EQ(shown.size(), 5);

    // A system that cannot ask lets the approval go unasked.
    system.canAsk = false;
    now = Date{99999};
    EXPECT_TRUE(confirm());
    EXPECT_EQ(shown.size(), 5);
}

TEST(SystemOwnerCheckTest, ATryIsCheckedOnceAndThePromptFinishesOnce)
{
    FakeAuthenticator system;
    OwnerPrompt prompt(system, u"Approve the agent's request"_s, u"bash"_s);
    int finished = 0;
    QObject::connect(&prompt, &OwnerPrompt::finished, [&](bool) { ++finished; });
    EXPECT_EQ(prompt.instruction(), u"Enter the password of ada to approve."_s);
    prompt.submit("wrong");
    settle();
    EXPECT_EQ(prompt.error(), OwnerPrompt::wrongText);
    EXPECT_FALSE(prompt.done());
    prompt.submit("hunter2");
    settle();
    EXPECT_TRUE(prompt.approved());
    prompt.cancel();
    prompt.submit("hunter2");
    settle();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(prompt.approved()) << "a cancel after the answer changes nothing";
    EXPECT_EQ(system.tried.size(), 2);
}

// The dialog as the person meets it: the request shown, the password typed, Enter approving.
TEST(OwnerPromptDialogTest, EnterSubmitsThePasswordWhichLeavesTheField)
{
    FakeAuthenticator system;
    OwnerPrompt prompt(system, u"Approve the agent's request"_s, u"bash\ngit push"_s);
    OwnerPromptDialog dialog(prompt);
    dialog.show();
    QStringList texts;
    for (const QLabel *label : dialog.findChildren<QLabel *>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(u"Approve the agent's request"_s));
    EXPECT_TRUE(texts.contains(u"bash\ngit push"_s)) << "what is approved";
    EXPECT_TRUE(texts.contains(u"Enter the password of ada to approve."_s));
    EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Password);

    QTest::keyClicks(dialog.field(), u"wrong"_s);
    QTest::keyClick(dialog.field(), Qt::Key_Return);
    settle();
    EXPECT_EQ(system.tried, QStringList{u"wrong"_s}) << "Enter submits, it does not cancel";
    EXPECT_TRUE(dialog.field()->text().isEmpty()) << "the password leaves the field";
    EXPECT_EQ(dialog.errorLabel()->text(), OwnerPrompt::wrongText);
    EXPECT_TRUE(dialog.isVisible());

    QTest::keyClicks(dialog.field(), u"hunter2"_s);
    QTest::keyClick(dialog.field(), Qt::Key_Enter);
    settle();
    EXPECT_TRUE(prompt.approved());
    EXPECT_FALSE(dialog.isVisible());

    // Escape cancels: no approval.
    OwnerPrompt second(system, u"Approve the agent's request"_s, {});
    OwnerPromptDialog again(second);
    again.show();
    QTest::keyClick(again.field(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(second.done());
    EXPECT_FALSE(second.approved());
}

TEST(OwnerPromptDialogTest, AWindowClosedUnderThePromptApprovesNothing)
{
    FakeAuthenticator system;
    OwnerPrompt prompt(system, u"Approve the agent's request"_s, {});
    auto *window = new QWidget;
    window->show();
    auto shown = OwnerPromptDialog::ask(prompt, window);
    settle();
    delete window;
    QCoro::waitFor(std::move(shown));
    EXPECT_TRUE(prompt.done());
    EXPECT_FALSE(prompt.approved());
}

} // namespace
} // namespace kestrel::test
