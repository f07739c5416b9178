// The conversation as the desktop holds it, against the real thing: a turn controller on
// companion links to this machine's server, the turn engine, the pinned OpenCode release and the
// model stub. The approval goes through the permission card, as a person gives it.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "host/opencode/eventstreamhub.h"
#include "kit/rules/permissionconfig.h"
#include "support/conversationfixture.h"
#include "support/realopencodeloopback.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class CountingOwnerCheck final : public OwnerCheck {
public:
    QCoro::Task<bool> confirm(QString) override
    {
        ++asked;
        co_return true;
    }
    int asked = 0;
};

class RealOpenCodeConversation : public RealOpenCodeLoopback {
protected:
    static QPushButton *button(QWidget &in, const QString &text)
    {
        for (QPushButton *b : in.findChildren<QPushButton *>()) {
            if (b->text() == text && b->isVisible())
                return b;
        }
        return nullptr;
    }
};

TEST_F(RealOpenCodeConversation, APromptStreamsItsAnswerAndAnApprovalFromTheCardFinishesTheCommand)
{
    const QString project = opencode->newProject(u"desktop"_s);
    CountingOwnerCheck owner;
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, &owner});
    ConversationView view(turn);
    view.resize(800, 900);
    view.show();

    turn.send(u"Please run bash"_s);
    EXPECT_TRUE(turn.running());
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.permission().has_value() || !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    ASSERT_TRUE(turn.permission().has_value()) << turn.error().value_or(u"no error"_s).toStdString();
    EXPECT_TRUE(turn.session().has_value()) << "the Mac named the new session";
    EXPECT_EQ(turn.permission()->permission, u"bash"_s);
    PermissionCardWidget *card = view.permissionCard();
    ASSERT_TRUE(card->isVisible());

    // "Allow…", remember, "Allow and Remember" where scopes are offered; "Allow Once" otherwise.
    const bool scoped = turn.permission()->scopes && !turn.permission()->scopes->isEmpty();
    if (scoped) {
        button(*card, u"Allow\u2026"_s)->click();
        settleEvents();
        QCheckBox *remember = card->findChild<QCheckBox *>();
        ASSERT_NE(remember, nullptr);
        remember->click();
        settleEvents();
        QPushButton *allow = button(*card, u"Allow and Remember"_s);
        ASSERT_NE(allow, nullptr);
        allow->click();
    } else {
        button(*card, u"Allow Once"_s)->click();
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
    EXPECT_EQ(owner.asked, 1) << "an approval passes the owner check";
    EXPECT_FALSE(turn.permission().has_value());
    EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();

    const QList<TurnPart> &rows = turn.rows();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.constFirst().type, u"user"_s);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const TurnPart &p) {
        return p.type == u"tool" && p.tool == u"bash" && p.status == u"completed";
    }));
    EXPECT_EQ(rows.constLast().type, u"text"_s);
    EXPECT_EQ(rows.constLast().text, QString::fromLatin1(ModelStub::answer));
    if (scoped) {
        QFile config(PermissionConfig::path(project));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly)) << "remembered in the project's configuration";
        EXPECT_TRUE(config.readAll().contains("bash"));
    }

    // The transcript the Mac keeps reads the same once loaded again.
    TurnController again({project, turn.session(), thisMac(), nullptr, {}, nullptr});
    QCoro::waitFor(again.load());
    EXPECT_FALSE(again.error().has_value()) << again.error()->toStdString();
    EXPECT_EQ(again.rows().constLast().text, QString::fromLatin1(ModelStub::answer));
    turn.close();
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([] { return EventStreamHub::shared().upstreamCount() == 0; }, 5s));
}

} // namespace
} // namespace kestrel::test
