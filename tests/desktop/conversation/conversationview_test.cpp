#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/transcriptview.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"
#include "support/widgetlookup.h"

#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class ConversationViewTest : public ::testing::Test {
protected:
    TurnController &make()
    {
        turn = std::make_unique<TurnController>(TurnController::Options{
            u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))), nullptr, [this] { return now; },
            nullptr});
        return *turn;
    }

    ScriptedLinks links;
    Date now = Date::now();
    std::unique_ptr<TurnController> turn;
};

TEST_F(ConversationViewTest, ALongTranscriptMeasuresOnlyWhatIsInViewAndOpensAtItsEnd)
{
    QList<TurnPart> rows;
    for (int i = 0; i < 5000; ++i)
        rows.append(fixturePart(i % 5 == 0 ? "user" : "text", QString::number(i), u"Line of the conversation "_s + QString::number(i)));
    scriptConversation(links, rows, false, now);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 600);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    EXPECT_LT(view.measuredCount(), 100) << "rows out of view are never measured";
    EXPECT_GT(view.measuredCount(), 0);
    QScrollBar *bar = view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << "a conversation opens at its end";

    // While the reader is at the end, new rows keep it there; once they scroll away, it stays put.
    t.watch();
    settleEvents();
    view.repaint();
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(bar->maximum() / 2);
    EXPECT_FALSE(view.stuckToBottom());
    const int held = bar->value();
    t.setError(u"Something new below"_s);
    settleEvents();
    EXPECT_EQ(bar->value(), held);
}

TEST_F(ConversationViewTest, ClicksOpenSubagentsAndFiles)
{
    scriptConversation(links, fixtureRows(), false, now);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 3000);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    QSignalSpy routes(&view, &TranscriptView::openRoute);
    QSignalSpy files(&view, &TranscriptView::openFile);
    // Walk down the column and click everything: the subagent card leads to its child, the
    // tool's file opens.
    const int x = view.viewport()->width() / 2 - 290;
    for (int y = 0; y < view.viewport()->height(); y += 6)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(x + 40, y));
    ASSERT_GE(routes.count(), 1);
    EXPECT_EQ(routes.constFirst().constFirst().value<SubagentRoute>(),
              (SubagentRoute{u"child-1"_s, u"p1"_s, u"Find where the fuzz targets are linked"_s, u"explore"_s}));
    ASSERT_GE(files.count(), 1);
    EXPECT_EQ(files.constFirst().constFirst().value<FileLinks::Target>(),
              (FileLinks::Target{u"tests/fuzz/CMakeLists.txt"_s, std::nullopt}));
}

TEST_F(ConversationViewTest, LinksInAgentTextOpenOnlyWebMailAndProjectFiles)
{
    // One link per paragraph, each at the start of its line, so a walk down the left edge
    // clicks every one of them.
    const QString text = u"[docs](https://example.com/docs)\n\n"
                         u"[write](mailto:team@example.com)\n\n"
                         u"src/main.cpp:12\n\n"
                         u"[script](javascript:alert(1))\n\n"
                         u"[secret](file:///etc/passwd)\n\n"
                         u"[up](kestrelapp-file://file/../outside.txt)\n\n"
                         u"[zero](kestrelapp-file://file/src/main.cpp?line=0)\n\n"
                         u"[ftp](ftp://example.com/f)"_s;
    Wire::Event answer(Wire::EventKind::part);
    answer.part = fixturePart("text", u"t1"_s, text);
    links.on(u"transcript"_s, QList<Wire::Event>{answer});
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.setFileLinks(std::make_shared<FileLinks>(u"/p/proj"_s, QStringList{u"src/main.cpp"_s}));
    QList<QUrl> opened;
    view.setExternalOpener([&opened](const QUrl &url) { opened.append(url); });
    view.resize(700, 900);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    QSignalSpy files(&view, &TranscriptView::openFile);
    const int left = view.column().left;
    for (int y = 0; y < view.viewport()->height(); y += 3)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left + 6, y));

    QSet<QString> external;
    for (const QUrl &url : opened)
        external.insert(url.toString());
    EXPECT_EQ(external, (QSet<QString>{u"https://example.com/docs"_s, u"mailto:team@example.com"_s}));
    QSet<QString> shown;
    for (const QList<QVariant> &args : files) {
        const auto target = args.constFirst().value<FileLinks::Target>();
        shown.insert(target.path + u':' + (target.line ? QString::number(*target.line) : u"-"_s));
    }
    EXPECT_EQ(shown, (QSet<QString>{u"src/main.cpp:12"_s, u"src/main.cpp:-"_s}))
        << "a mention opens at its line, a line 0 opens the file at no line, nothing outside the project";
}

TEST_F(ConversationViewTest, CardsAnswerThroughTheControllerAndStartAfreshForANewRequest)
{
    scriptConversation(links, fixtureRows(), false, now);
    links.on(u"permission"_s, QList<Wire::Event>{Wire::Event::done()});
    TurnController &t = make();
    ConversationView view(t, [this] { return now; });
    view.resize(800, 900);
    view.show();
    t.watch();
    settleEvents();
    ASSERT_TRUE(t.permission().has_value());
    PermissionCardWidget *card = view.permissionCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_FALSE(view.questionCard()->isVisible()) << "a question waits behind a permission";

    QPushButton *allowSome = visibleButton(*card, u"Allow\u2026"_s);
    ASSERT_NE(allowSome, nullptr);
    allowSome->click();
    EXPECT_EQ(card->model().mode(), PermissionCard::Mode::choosingScope);

    // A newer request comes while the chooser is open: it starts from the plain buttons.
    EventStream *watch = links.openStreams(u"watch"_s).constFirst();
    Wire::Event next(Wire::EventKind::permission);
    PermissionRequest other = *t.permission();
    other.id = u"perm-2"_s;
    next.permission = other;
    watch->push(next);
    settleEvents();
    EXPECT_EQ(card->model().mode(), PermissionCard::Mode::standard);
    ASSERT_NE(visibleButton(*card, u"Allow Once"_s), nullptr);
    visibleButton(*card, u"Allow Once"_s)->click();
    settleEvents();
    const Wire::Request sent = links.requests(u"permission"_s).constLast();
    EXPECT_EQ(sent.permissionID, u"perm-2"_s);
    EXPECT_EQ(sent.reply, u"once"_s);
    EXPECT_FALSE(t.permission().has_value());
    EXPECT_FALSE(card->isVisible());
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

TEST(TranscriptPreviewTest, ALongPreviewShowsTwelveLinesUntilTheReaderAsksForAll)
{
    ScriptedLinks links;
    QString code;
    for (int i = 1; i <= 13; ++i)
        code += u"line %1\n"_s.arg(i);
    code.chop(1);
    TurnPart tool = fixturePart("tool", u"t1"_s);
    tool.tool = u"read"_s;
    tool.file = u"notes.txt"_s;
    tool.status = u"completed"_s;
    tool.preview = code;
    Wire::Event e(Wire::EventKind::part);
    e.part = tool;
    links.on(u"transcript"_s, QList<Wire::Event>{e});
    TurnController turn(TurnController::Options{u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                                                nullptr, {}, nullptr});
    TranscriptView view(turn, {});
    view.resize(700, 160);
    view.show();
    QCoro::waitFor(turn.load());
    settleEvents();
    view.repaint();
    QScrollBar *bar = view.verticalScrollBar();
    const int collapsed = bar->maximum() + bar->pageStep();
    const int left = view.column().left;
    bar->setValue(bar->maximum());
    for (int y = view.viewport()->height() - 1; y > 0 && bar->maximum() + bar->pageStep() == collapsed; y -= 2) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left + 20, y));
        view.repaint();
    }
    const int expanded = bar->maximum() + bar->pageStep();
    EXPECT_GT(expanded, collapsed) << "\"Show all 13 lines\" opens the thirteenth line";
    EXPECT_LT(expanded - collapsed, 3 * QFontMetrics(view.font()).lineSpacing()) << "one more line, not more";
}

} // namespace
} // namespace kestrel::test
