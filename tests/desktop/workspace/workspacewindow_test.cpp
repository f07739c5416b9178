// The Workspace window's widgets bound to their models, on the offscreen platform.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/ownercheck.h"
#include "desktop/conversation/ownerpromptdialog.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/conversation/usagebadgeview.h"
#include "desktop/pages/settingspage.h"
#include "desktop/files/changespane.h"
#include "desktop/files/filespanemodel.h"
#include "desktop/files/inspectorpane.h"
#include "desktop/files/splitdiffview.h"
#include "desktop/state/activationpolicy.h"
#include "desktop/state/filebrowser.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/style/buttonkeys.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/glyphs.h"
#include "desktop/style/motion.h"
#include "desktop/workspace/paletteviews.h"
#include "desktop/workspace/sessionconversationview.h"
#include "desktop/workspace/sessionpane.h"
#include "desktop/workspace/sidebarview.h"
#include "desktop/workspace/workspacewindow.h"
#include "desktop/workspace/workspacewindowmodel.h"
#include "support/shellfixture.h"

#include "kit/core/settings.h"
#include "kit/wire/linktext.h"
#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"
#include "support/widgetlookup.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <variant>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Line = SidebarView::Line;

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// Clicks the first visible button of a card that `which` picks, as a person does: the button
// takes the keyboard with the click.
bool press(QWidget *card, const std::function<bool(QPushButton *)> &which)
{
    for (QPushButton *b : card->findChildren<QPushButton *>()) {
        if (b->isVisible() && which(b)) {
            b->setFocus();
            b->click();
            settle();
            return true;
        }
    }
    return false;
}

std::function<bool(QPushButton *)> labelled(const QString &text)
{
    return [text](QPushButton *b) { return b->text() == text; };
}

// A question's option: a button whose own labels show the option's text.
std::function<bool(QPushButton *)> pickedOption(const QString &text)
{
    return [text](QPushButton *b) {
        const auto labels = b->findChildren<QLabel *>();
        return std::any_of(labels.begin(), labels.end(), [&text](QLabel *l) { return l->text() == text; });
    };
}

class WorkspaceWindowTest : public ShellFixture {
protected:
    WorkspaceWindowTest()
    {
        Project chats{u"chats"_s, u"/data/Chats"_s};
        chats.scratch = true;
        projects = {chats, Project{u"app"_s, u"/w/app"_s}};
        for (int i = 0; i < 12; ++i)
            sessions.append(Session{u"s%1"_s.arg(i), u"Talk %1"_s.arg(i), u"/w/app"_s, Date{1000.0 - i}});
        Wire::Event listedSessions(Wire::EventKind::sessions);
        listedSessions.sessions = sessions;
        links.on(u"sessions"_s, QList<Wire::Event>{listedSessions, Wire::Event(Wire::EventKind::done)});
        Wire::Event listedProjects(Wire::EventKind::projects);
        listedProjects.projects = projects;
        links.on(u"projects"_s, QList<Wire::Event>{listedProjects, Wire::Event(Wire::EventKind::done)});
        Wire::Event commands(Wire::EventKind::commands);
        commands.commands = QList<AgentCommand>{AgentCommand{u"review"_s, u"Review"_s, {}, QStringList{u"$1"_s}}};
        links.on(u"commands"_s, QList<Wire::Event>{commands, Wire::Event(Wire::EventKind::done)});
        store.add(peer(u"m1"_s, u"Studio"_s, DeviceRole::mac, 'c'));
        open({});
    }

    void open(ConversationFactory conversation)
    {
        window.reset();
        window = std::make_unique<WorkspaceWindow>(
            bus, policy,
            WorkspaceWindow::Services{&links, QByteArray(32, 'k'), &store, &settings, &services, nullptr,
                                      std::move(conversation)},
            WorkspaceWindow::Actions{{}, {}, [this] { ++devicesOpened; }});
        window->show();
        settle();
    }
    int devicesOpened = 0;

    QStringList lineTexts() const
    {
        QStringList out;
        for (const Line &line : window->sidebar()->lines()) {
            switch (line.type) {
            case Line::Type::heading: out.append(u"# "_s + line.heading); break;
            case Line::Type::mac: out.append(u"mac "_s + line.mac.title); break;
            case Line::Type::pairMac: out.append(u"pair"_s); break;
            case Line::Type::row: out.append(line.row.text); break;
            }
        }
        return out;
    }
    int lineIndex(const QString &text) const { return int(lineTexts().indexOf(text)); }

    // The first session's conversation, waiting on a permission (or a question), in an active
    // window with its inspector shown, on `tab` when one is named.
    void openWithInspector(bool question, std::optional<InspectorTab> tab = std::nullopt)
    {
        scriptConversation(links, fixtureRows(), question, Date::now());
        open(sessionConversations({}, makeInspector));
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->state().setSelection(WorkspaceSelection::of(sessions[0]));
        window->state().setInspectorShown(true);
        if (tab)
            window->state().setInspectorTab(*tab);
        settle();
    }
    void openOnApprovals(bool question) { openWithInspector(question, InspectorTab::approvals); }

    QList<Project> projects;
    QList<Session> sessions;
    ScriptedLinks links;
    WorkspaceBus bus;
    ActivationPolicy policy;
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    std::unique_ptr<WorkspaceWindow> window;
};

TEST_F(WorkspaceWindowTest, TheSidebarListsPlacesMacsAndGroupsInOrder)
{
    EXPECT_EQ(lineTexts().mid(0, 11),
              (QStringList{u"New Chat"_s, u"Scheduled"_s, u"MCP Servers"_s, u"Model Sources"_s, u"# Macs"_s,
                           u"mac This Mac"_s, u"mac Studio"_s, u"pair"_s, u"# Projects"_s, u"Chats"_s, u"app"_s}));
    EXPECT_EQ(lineTexts().mid(11, 2), (QStringList{u"New Session"_s, u"Talk 0"_s}));
    EXPECT_EQ(lineTexts().mid(lineIndex(u"Talk 9"_s) + 1), (QStringList{u"Show 2 More"_s, u"Add Folder…"_s}));

    window->sidebar()->activate(lineIndex(u"Show 2 More"_s));
    settle();
    EXPECT_GE(lineIndex(u"Talk 11"_s), 0);
    EXPECT_LT(lineIndex(u"Show 2 More"_s), 0);

    window->sidebar()->activate(lineIndex(u"Talk 3"_s));
    EXPECT_EQ(window->state().selection()->session->id, u"s3"_s);
    ASSERT_NE(window->sessionPane(), nullptr);
    EXPECT_EQ(window->sessionPane()->model().inputs().title, u"Talk 3"_s);
    const QListWidget *list = window->sidebar()->list();
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->row(list->selectedItems()[0]), lineIndex(u"Talk 3"_s));

    window->sidebar()->activate(lineIndex(u"mac Studio"_s));
    settle();
    EXPECT_EQ(window->state().activePeer()->id, u"m1"_s);
    EXPECT_LT(lineIndex(u"Model Sources"_s), 0) << "a paired Mac's model sources are not this Mac's";
    EXPECT_EQ(window->sessionPane(), nullptr);
    const QList<QLabel *> labels = window->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->isVisibleTo(label->window()) && label->text() == WorkspaceWindow::emptyText;
    })) << "the switch cleared the selection: the empty page shows";
}

// A Mac paired while the window is open is offered at once, and one revoked goes at once.
// A tray menu opened while the window is minimised turns the application active; a refresh
// then closed the menu. Only the window itself coming back reads the Mac again.
TEST_F(WorkspaceWindowTest, TheMacIsReadAgainWhenTheWindowIsActivatedNotWhenTheApplicationIs)
{
    window->showMinimized();
    QApplication::setActiveWindow(nullptr);
    settle();
    const qsizetype listed = links.requests(u"sessions"_s).size();
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(links.requests(u"sessions"_s).size(), listed);

    window->showNormal();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    EXPECT_GT(links.requests(u"sessions"_s).size(), listed);
}

TEST_F(WorkspaceWindowTest, AMacPairedOrRevokedMeanwhileShowsInTheSidebarAtOnce)
{
    const QList<QString> macs{u"mac This Mac"_s, u"mac Studio"_s};
    ASSERT_EQ(lineTexts().mid(5, 2), macs);
    store.add(peer(u"m2"_s, u"Attic"_s, DeviceRole::mac, 'd'));
    settle();
    EXPECT_EQ(lineTexts().mid(5, 3), (QStringList{u"mac This Mac"_s, u"mac Studio"_s, u"mac Attic"_s}));
    store.remove(u"m2"_s);
    settle();
    EXPECT_EQ(lineTexts().mid(5, 3), (QStringList{u"mac This Mac"_s, u"mac Studio"_s, u"pair"_s}));
}

// A failure's text is longer than the sidebar is wide: hovering the row shows all of it.
TEST_F(WorkspaceWindowTest, TheErrorRowShowsItsWholeTextOnHover)
{
    const QString text = u"OpenCode is starting on your Mac \u2014 try again in a moment."_s;
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event::failed(text), Wire::Event(Wire::EventKind::done)});
    QCoro::waitFor(window->state().refresh());
    settle();
    const int row = lineIndex(text);
    ASSERT_GE(row, 0);
    EXPECT_EQ(window->sidebar()->list()->item(row)->toolTip(), text);

    // Shown, the tip goes with its row once the lists come in; another tip stays.
    QListWidget *list = window->sidebar()->list();
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "the row's tip" : "another tip");
        if (!ours) {
            links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event::failed(text), Wire::Event(Wire::EventKind::done)});
            QCoro::waitFor(window->state().refresh());
            settle();
        }
        const QString tip = ours ? text : u"Refresh sessions and projects (Ctrl+R)"_s;
        QToolTip::showText(list->mapToGlobal(list->visualItemRect(list->item(lineIndex(text))).center()), tip, list);
        ASSERT_TRUE(QToolTip::isVisible());
        Wire::Event listed(Wire::EventKind::sessions);
        listed.sessions = sessions;
        links.on(u"sessions"_s, QList<Wire::Event>{listed, Wire::Event(Wire::EventKind::done)});
        QCoro::waitFor(window->state().refresh());
        settle();
        ASSERT_LT(lineIndex(text), 0) << "the lists came in";
        // A tip goes after a short wait of its own.
        const bool hidden = QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 1000);
        EXPECT_EQ(hidden, ours);
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 1000));
    }
}

// A link's failure says what it tried and what to do: the row shows all of it on as many lines
// as it takes, fewer when the sidebar is wider.
TEST_F(WorkspaceWindowTest, TheErrorRowShowsItsWholeTextOnItsOwnLines)
{
    const QString text = LinkText::withTried(
        LinkText::macUnreachable.toString(), {LinkText::localNetworkTried(0, false), LinkText::cloudHasNoRecord.toString()});
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event::failed(text), Wire::Event(Wire::EventKind::done)});
    QCoro::waitFor(window->state().refresh());
    settle();
    SidebarView *bar = window->sidebar();
    QListWidget *list = bar->list();
    const int row = lineIndex(text);
    ASSERT_GE(row, 0);
    const auto needed = [&] {
        QFont small = list->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        return QFontMetrics(small)
            .boundingRect(QRect(0, 0, bar->noticeWidth(), 100000), Qt::AlignLeft | Qt::TextWordWrap, text)
            .height();
    };
    const int oneLine = list->visualItemRect(list->item(lineIndex(u"New Chat"_s))).height();
    const int narrow = list->visualItemRect(list->item(row)).height();
    EXPECT_GE(narrow, needed()) << "the whole text fits its row";
    EXPECT_GT(narrow, 3 * oneLine) << "it takes several lines at this width";

    window->resize(window->width() + 200, window->height());
    bar->setFixedWidth(SidebarView::maximumWidth);
    settle();
    list->doItemsLayout();
    const int wide = list->visualItemRect(list->item(lineIndex(text))).height();
    EXPECT_GE(wide, needed());
    EXPECT_LT(wide, narrow) << "a wider sidebar needs fewer lines";
}

// The row is as tall as its text needs at the width it is drawn at: at a sidebar just wide
// enough for the text on one line, the last word shows on that line, not on a second one the
// row has no room for.
TEST_F(WorkspaceWindowTest, TheErrorRowDrawsItsTextAtTheWidthItWasMeasuredAt)
{
    QListWidget *list = window->sidebar()->list();
    QFont small = list->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    const QFontMetricsF metrics(small);
    QString first = u"W"_s;
    while (metrics.horizontalAdvance(first + u" mm"_s) < 200)
        first += u'w';
    const QString text = first + u" mm"_s;
    const int fits = int(std::ceil(metrics.horizontalAdvance(text)));
    links.on(u"sessions"_s, QList<Wire::Event>{Wire::Event::failed(text), Wire::Event(Wire::EventKind::done)});
    QCoro::waitFor(window->state().refresh());
    settle();
    SidebarView *bar = window->sidebar();
    window->resize(window->width() + 200, window->height());
    for (int i = 0; i < 5 && bar->noticeWidth() != fits; ++i) {
        bar->setFixedWidth(bar->width() + fits - bar->noticeWidth());
        settle();
    }
    ASSERT_EQ(bar->noticeWidth(), fits);
    list->doItemsLayout();
    settle();

    const QRect row = list->visualItemRect(list->item(lineIndex(text)));
    const QImage shot = list->viewport()->grab().toImage();
    const QColor ground = shot.pixelColor(row.left() + 2, row.top() + 1);
    const auto ink = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        return std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) + std::abs(c.blue() - ground.blue()) > 90;
    };
    // The text ends 16 in from the row's right at one line's width; " mm" goes well past the first word.
    const int from = row.left() + (row.width() - fits) - 16 + int(std::ceil(metrics.horizontalAdvance(first + u" "_s)));
    bool lastWordShown = false;
    for (int x = from; x < std::min(row.right(), from + int(metrics.horizontalAdvance(u"mm"_s))) && !lastWordShown; ++x) {
        for (int y = row.top(); y <= row.bottom() && !lastWordShown; ++y)
            lastWordShown = ink(x, y);
    }
    EXPECT_TRUE(lastWordShown) << "the row is " << row.height() << " high for " << fits << " wide";
}

// The sidebar keeps its list items and touches only the lines that changed: after every kind
// of change it must read, mark and measure exactly as a sidebar built afresh.
TEST_F(WorkspaceWindowTest, TheSidebarUpdatedInPlaceMatchesOneBuiltAfresh)
{
    QList<Session> renamed = sessions;
    renamed[2].title = u"Talk two, renamed"_s;
    const std::pair<const char *, std::function<void()>> steps[] = {
        {"a session chosen", [&] { window->state().setSelection(WorkspaceSelection::of(sessions[1])); }},
        {"a search opens every group", [&] { window->state().setSearch(u"Talk"_s); }},
        {"another keystroke", [&] { window->state().setSearch(u"Talk 1"_s); }},
        {"the search cleared", [&] { window->state().setSearch({}); }},
        {"a group collapsed", [&] { window->sidebarModel().toggle(u"app"_s); }},
        {"a group opened", [&] { window->sidebarModel().toggle(u"app"_s); }},
        {"a session renamed", [&] { window->state().setSessions(renamed); }},
        {"more shown", [&] { window->sidebarModel().showMore(u"app"_s); }},
        // A paired Mac has no model sources: every line after the places moves up by one.
        {"a paired Mac", [&] { window->state().switchMac(window->state().pairedMacs().constFirst()); }},
        {"this Mac again", [&] { window->state().switchMac(std::nullopt); }},
    };
    for (const auto &[name, change] : steps) {
        SCOPED_TRACE(name);
        change();
        settle();
        SidebarView fresh(window->sidebarModel(), {});
        fresh.resize(window->sidebar()->size());
        fresh.show();
        settle();
        EXPECT_EQ(window->sidebar()->lines(), fresh.lines());
        const QListWidget *kept = window->sidebar()->list();
        const QListWidget *made = fresh.list();
        ASSERT_EQ(kept->count(), made->count());
        for (int i = 0; i < kept->count(); ++i) {
            SCOPED_TRACE(made->item(i)->text().toStdString());
            EXPECT_EQ(kept->item(i)->text(), made->item(i)->text());
            EXPECT_EQ(kept->item(i)->flags(), made->item(i)->flags());
            EXPECT_EQ(kept->item(i)->toolTip(), made->item(i)->toolTip());
            EXPECT_EQ(kept->item(i)->isSelected(), made->item(i)->isSelected());
            EXPECT_EQ(kept->visualItemRect(kept->item(i)).height(), made->visualItemRect(made->item(i)).height());
        }
    }
}

TEST_F(WorkspaceWindowTest, TypingASearchShowsResultsAndAsksTheMacOnceItRests)
{
    window->sidebar()->searchField()->setText(u"  "_s);
    settle();
    EXPECT_GE(lineIndex(u"# Results"_s), 0);
    EXPECT_LT(lineIndex(u"Add Folder…"_s), 0);
    EXPECT_LT(lineIndex(u"New Session"_s), 0);
    EXPECT_GE(lineIndex(u"Talk 11"_s), 0) << "a search lists every session of a group";
    EXPECT_EQ(window->state().search(), u"  "_s);
}

// A search that finds nothing says so, where an empty box would look like one still loading;
// one that finds the Devices window opens it.
TEST_F(WorkspaceWindowTest, ThePaletteSaysNoMatchesAndReachesTheDevicesWindow)
{
    bus.post(QString(WorkspaceNotification::palette));
    CommandKPaletteView *palette = window->commandPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_TRUE(palette->emptyNote()->isHidden());
    palette->field()->setText(u"nothing is called this"_s);
    EXPECT_TRUE(palette->list()->isHidden());
    EXPECT_FALSE(palette->emptyNote()->isHidden());
    EXPECT_EQ(palette->emptyNote()->text(), u"No matches"_s);
    palette->field()->setText(u"talk"_s);
    EXPECT_FALSE(palette->list()->isHidden());
    EXPECT_TRUE(palette->emptyNote()->isHidden());

    palette->field()->setText(u"devices"_s);
    ASSERT_EQ(palette->list()->count(), 1);
    QTest::keyClick(palette->field(), Qt::Key_Return);
    EXPECT_EQ(devicesOpened, 1);
    EXPECT_FALSE(window->state().paletteShown());
}

TEST_F(WorkspaceWindowTest, ThePaletteOpensFreshAndACommandReachesTheComposer)
{
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    bus.post(QString(WorkspaceNotification::palette));
    ASSERT_NE(window->commandPalette(), nullptr);
    window->commandPalette()->field()->setText(u"rev"_s);
    QTest::keyClick(window->commandPalette()->field(), Qt::Key_Down);
    QTest::keyClick(window->commandPalette()->field(), Qt::Key_Escape);
    EXPECT_FALSE(window->state().paletteShown());
    settle();
    EXPECT_EQ(window->commandPalette(), nullptr);

    bus.post(QString(WorkspaceNotification::palette));
    ASSERT_NE(window->commandPalette(), nullptr);
    EXPECT_TRUE(window->commandPalette()->field()->text().isEmpty()) << "each opening starts afresh";
    window->commandPalette()->field()->setText(u"review"_s);
    QTest::keyClick(window->commandPalette()->field(), Qt::Key_Return);
    EXPECT_FALSE(window->state().paletteShown());
    EXPECT_EQ(window->sessionPane()->model().input(), u"/review "_s);
    EXPECT_FALSE(window->state().pendingCommand().has_value());
    settle();
    EXPECT_FALSE(window->sessionPane()->slashPalette()->isHidden()) << "the hinted command still lists itself";
}

// Animations run on a clock the test moves by hand; the frames still come from the window's timer.
class MotionOnHandClock {
public:
    explicit MotionOnHandClock(WorkspaceWindow &window)
    {
        Motion::setReduced(false);
        window.setClock([this] { return now; });
    }
    ~MotionOnHandClock() { Motion::setReduced(true); }
    // Moves the clock on and lets the next frame draw. A wait alone does not: a process held off
    // the CPU past the wait's end returns from it without the loop having run once the frame was
    // due. So the loop runs again after the wait, when every frame timer started before it is late.
    void advance(double seconds)
    {
        now += seconds;
        settle();
        QTest::qWait(int(3 * Motion::frame.count()));
        settle();
    }
    double now = 1000;
};

// Expanding, collapsing and showing more slide the rows over a quarter second while the chevron
// turns; a click during the slide is kept, and the list settles on what the model says.
TEST_F(WorkspaceWindowTest, GroupsSlideOpenAndShutWhileTheirChevronsTurn)
{
    MotionOnHandClock clock(*window);
    SidebarView *bar = window->sidebar();
    const auto line = [&](const QString &text) { return bar->lines().value(lineIndex(text)); };
    const auto height = [&](const QString &text) {
        return bar->list()->visualItemRect(bar->list()->item(lineIndex(text))).height();
    };
    const int full = height(u"Talk 0"_s);
    ASSERT_GT(full, 0);
    EXPECT_EQ(bar->chevronAngle(u"app"_s), 90);

    bar->activate(lineIndex(u"app"_s));
    settle();
    ASSERT_GE(lineIndex(u"Talk 0"_s), 0) << "a collapsing group's rows stay while they shrink";
    EXPECT_TRUE(line(u"Talk 0"_s).leaving);
    clock.advance(0.1);
    const double part = bar->shownPart(lineIndex(u"Talk 0"_s));
    EXPECT_GT(part, 0);
    EXPECT_LT(part, 1);
    EXPECT_LT(height(u"Talk 0"_s), full);
    EXPECT_GT(bar->chevronAngle(u"app"_s), 0);
    EXPECT_LT(bar->chevronAngle(u"app"_s), 90);
    // A shrinking row takes no click; the header does, and the group turns back from where it was.
    bar->activate(lineIndex(u"Talk 0"_s));
    EXPECT_FALSE(window->state().selection().has_value());
    bar->activate(lineIndex(u"app"_s));
    settle();
    EXPECT_FALSE(line(u"Talk 0"_s).leaving);
    EXPECT_NEAR(bar->shownPart(lineIndex(u"Talk 0"_s)), part, 0.05) << "no jump when the way turns";
    clock.advance(0.3);
    EXPECT_EQ(bar->shownPart(lineIndex(u"Talk 0"_s)), 1);
    EXPECT_EQ(height(u"Talk 0"_s), full);
    EXPECT_EQ(bar->chevronAngle(u"app"_s), 90);

    bar->activate(lineIndex(u"app"_s));
    settle();
    clock.advance(0.3);
    EXPECT_LT(lineIndex(u"Talk 0"_s), 0) << "the rows that left are gone once they shrank away";
    EXPECT_EQ(bar->chevronAngle(u"app"_s), 0);
    EXPECT_TRUE(std::none_of(bar->lines().begin(), bar->lines().end(), [](const Line &l) { return l.leaving; }));

    bar->activate(lineIndex(u"app"_s));
    settle();
    clock.advance(0.3);
    bar->activate(lineIndex(u"Show 2 More"_s));
    settle();
    EXPECT_EQ(bar->shownPart(lineIndex(u"Talk 11"_s)), 0) << "the sessions shown more grow from nothing";
    EXPECT_EQ(bar->shownPart(lineIndex(u"Talk 9"_s)), 1);
    EXPECT_TRUE(line(u"Show 2 More"_s).leaving);
    // A row still growing takes its click.
    bar->activate(lineIndex(u"Talk 10"_s));
    ASSERT_TRUE(window->state().selection().has_value());
    EXPECT_EQ(window->state().selection()->session->id, u"s10"_s);
    clock.advance(0.3);
    EXPECT_LT(lineIndex(u"Show 2 More"_s), 0);
    EXPECT_EQ(height(u"Talk 11"_s), full);
    EXPECT_TRUE(bar->list()->item(lineIndex(u"Talk 10"_s))->isSelected());
}

// Previous and Next Session land on a highlighted row of the sidebar: a folded group opens,
// and a session past the group's first ten is shown.
TEST_F(WorkspaceWindowTest, PreviousAndNextSessionAlwaysLandOnAHighlightedRow)
{
    SidebarView *bar = window->sidebar();
    const auto highlighted = [&] {
        QStringList out;
        for (QListWidgetItem *item : bar->list()->selectedItems())
            out.append(lineTexts().value(bar->list()->row(item)));
        return out;
    };
    bar->activate(lineIndex(u"app"_s));
    settle();
    ASSERT_LT(lineIndex(u"Talk 0"_s), 0) << "the group is folded";

    const struct {
        const char *name;
        std::optional<QString> from;
        QLatin1StringView command;
        QString row;
    } steps[] = {
        {"into a folded group", std::nullopt, WorkspaceNotification::nextSession, u"Talk 0"_s},
        {"past the group's first page", u"s9"_s, WorkspaceNotification::nextSession, u"Talk 10"_s},
        {"back", u"s10"_s, WorkspaceNotification::previousSession, u"Talk 9"_s},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.from)
            window->state().setSelection(WorkspaceSelection::of(sessions[step.from->mid(1).toInt()]));
        settle();
        bus.post(QString(step.command));
        settle();
        EXPECT_EQ(highlighted(), QStringList{step.row});
    }
}

// The sidebar by keyboard alone: arrows pass over headings, Return opens the row, and the
// Menu key or Shift+F10 opens the row's menu where the mouse would.
TEST_F(WorkspaceWindowTest, TheSidebarsRowsMoveWithArrowsOpenWithReturnAndShowTheirMenuByKey)
{
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    SidebarView *bar = window->sidebar();
    QListWidget *list = bar->list();
    list->setFocus();
    const auto current = [&] { return lineTexts().value(list->currentRow()); };

    list->setCurrentRow(lineIndex(u"Model Sources"_s), QItemSelectionModel::NoUpdate);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(current(), u"mac This Mac"_s) << "the heading between is passed over";
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(current(), u"Model Sources"_s);
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(current(), u"New Chat"_s);
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(current(), u"New Chat"_s) << "the first row stays current";

    list->setCurrentRow(lineIndex(u"Talk 2"_s), QItemSelectionModel::NoUpdate);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    ASSERT_TRUE(window->state().selection() && window->state().selection()->session);
    EXPECT_EQ(window->state().selection()->session->id, u"s2"_s);

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"menu key", Qt::Key_Menu, Qt::NoModifier}, {"shift+f10", Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.name);
        list->setCurrentRow(lineIndex(u"Talk 4"_s), QItemSelectionModel::NoUpdate);
        QStringList shown;
        QTimer::singleShot(0, [&] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                for (QAction *action : menu->actions())
                    shown.append(action->text());
                menu->close();
            }
        });
        QTest::keyClick(list, k.key, k.modifiers);
        settle();
        EXPECT_EQ(shown, (QStringList{u"Rename…"_s, u"Delete"_s}));
    }

    // Return on a group's header folds it, as a click does.
    list->setCurrentRow(lineIndex(u"app"_s), QItemSelectionModel::NoUpdate);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_LT(lineIndex(u"Talk 0"_s), 0);
}

// The keyboard stays on its row by what the row is when the lines are made afresh: "Model
// Sources" shows under this Mac only, so switching Macs moves every row below it by one; a row
// that goes leaves the keyboard on the nearest one that stayed.
TEST_F(WorkspaceWindowTest, TheKeyboardStaysOnItsRowWhenTheRowsAboveItComeOrGo)
{
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QListWidget *list = window->sidebar()->list();
    list->setFocus();
    const auto current = [&] { return lineTexts().value(list->currentRow()); };
    ASSERT_GE(lineIndex(u"Model Sources"_s), 0);

    list->setCurrentRow(lineIndex(u"mac This Mac"_s), QItemSelectionModel::NoUpdate);
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(current(), u"mac Studio"_s);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    ASSERT_TRUE(window->state().activePeer());
    ASSERT_LT(lineIndex(u"Model Sources"_s), 0) << "the other Mac has no Model Sources";
    EXPECT_EQ(current(), u"mac Studio"_s);
    // A second Return does nothing more: it is still the Mac worked on, not "Pair another Mac…".
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(devicesOpened, 0);

    QTest::keyClick(list, Qt::Key_Up);
    ASSERT_EQ(current(), u"mac This Mac"_s);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_FALSE(window->state().activePeer());
    EXPECT_GE(lineIndex(u"Model Sources"_s), 0);
    EXPECT_EQ(current(), u"mac This Mac"_s) << "not the heading above it";

    // The session under the keyboard goes (deleted elsewhere): the one below it takes it.
    list->setCurrentRow(lineIndex(u"Talk 2"_s), QItemSelectionModel::NoUpdate);
    QList<Session> left = window->state().sessions();
    left.removeIf([](const Session &s) { return s.id == u"s2"_s; });
    window->state().setSessions(left);
    settle();
    EXPECT_EQ(current(), u"Talk 3"_s);
}

// The row the keyboard is on shows it, in the ring's colour, while the list has the keyboard.
TEST_F(WorkspaceWindowTest, TheSidebarShowsWhichRowTheKeyboardIsOn)
{
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QListWidget *list = window->sidebar()->list();
    const int row = lineIndex(u"Talk 2"_s);
    ASSERT_GE(row, 0);
    list->setCurrentRow(row, QItemSelectionModel::NoUpdate);
    const QColor accent = DesignColors::focusRing.resolve(isDarkPalette(list->palette()));
    const auto ringed = [&] {
        const QRect rect = list->visualItemRect(list->item(row));
        const QImage image = list->viewport()->grab(rect).toImage();
        int near = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                near += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green())
                            + std::abs(c.blue() - accent.blue()) < 60;
            }
        }
        return near;
    };
    window->sidebar()->findChild<QLineEdit *>()->setFocus();
    settle();
    const int unfocused = ringed();
    list->setFocus();
    settle();
    EXPECT_GT(ringed(), unfocused + 20) << "a ring round the current row";
}

// Delete takes a session and its history for good: it asks first, Cancel the default, so
// Return or Escape keeps the session.
TEST_F(WorkspaceWindowTest, DeletingASessionAsksFirstWithCancelTheDefault)
{
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QListWidget *list = window->sidebar()->list();
    list->setFocus();
    const auto chooseDelete = [&] {
        list->setCurrentRow(lineIndex(u"Talk 1"_s), QItemSelectionModel::NoUpdate);
        QTimer::singleShot(0, [] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                for (QAction *action : menu->actions())
                    if (action->text() == u"Delete"_s)
                        menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        });
        QTest::keyClick(list, Qt::Key_Menu);
        settle();
        return window->sidebar()->findChild<QMessageBox *>();
    };

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(int(key));
        QMessageBox *box = chooseDelete();
        ASSERT_NE(box, nullptr) << "Delete asks before it removes anything";
        EXPECT_EQ(box->text(), u"Delete \u201CTalk 1\u201D?"_s);
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::Cancel);
        EXPECT_GE(lineIndex(u"Talk 1"_s), 0) << "nothing goes while it asks";
        QTest::keyClick(box, key);
        settle();
        EXPECT_EQ(window->sidebar()->findChild<QMessageBox *>(), nullptr);
        EXPECT_TRUE(links.requests(u"session.delete"_s).isEmpty());
        EXPECT_GE(lineIndex(u"Talk 1"_s), 0);
    }

    links.on(u"session.delete"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    QMessageBox *box = chooseDelete();
    ASSERT_NE(box, nullptr);
    for (QAbstractButton *button : box->buttons())
        if (button->text() == u"Delete"_s)
            button->click();
    settle();
    ASSERT_EQ(links.requests(u"session.delete"_s).size(), 1);
    EXPECT_EQ(links.requests(u"session.delete"_s)[0].session, u"s1"_s);
    EXPECT_LT(lineIndex(u"Talk 1"_s), 0);
}

// Renaming mostly gives a new name: the old title is selected, so typing replaces it.
TEST_F(WorkspaceWindowTest, TheRenameFieldHoldsTheOldTitleSelected)
{
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QListWidget *list = window->sidebar()->list();
    list->setFocus();
    list->setCurrentRow(lineIndex(u"Talk 3"_s), QItemSelectionModel::NoUpdate);
    QString selected;
    // The prompt opens once the menu's own loop has ended: looked for until it is there.
    QTimer prompt;
    prompt.setInterval(10);
    int looks = 0;
    QObject::connect(&prompt, &QTimer::timeout, [&] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog) {
            if (++looks > 500)
                prompt.stop();
            return;
        }
        prompt.stop();
        if (auto *field = dialog->findChild<QLineEdit *>()) {
            selected = field->selectedText();
            QTest::keyClicks(field, u"Plan"_s);
        }
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    QTimer::singleShot(0, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            menu->setActiveAction(menu->actions().value(0));
            prompt.start();
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    QTest::keyClick(list, Qt::Key_Menu);
    settle();
    EXPECT_EQ(selected, u"Talk 3"_s);
    ASSERT_EQ(links.requests(u"session.rename"_s).size(), 1);
    EXPECT_EQ(links.requests(u"session.rename"_s)[0].title, u"Plan"_s);
}

// A pane shown asks for its folder's file index only when none is held yet: switching between
// two sessions of one folder asks once.
TEST_F(WorkspaceWindowTest, APaneAsksForTheFileIndexOnlyWhenTheFolderHasNone)
{
    Wire::Event index(Wire::EventKind::filesIndex);
    index.paths = QStringList{u"README.md"_s};
    links.on(u"files.index"_s, QList<Wire::Event>{index, Wire::Event::done()});
    open(sessionConversations({}, makeInspector));
    for (const int session : {0, 1, 0}) {
        window->state().setSelection(WorkspaceSelection::of(sessions[session]));
        settle();
    }
    EXPECT_EQ(links.requests(u"files.index"_s).size(), 1);
}

// The Command-K layer fades in and out; while it fades out it takes nothing, the keyboard is
// back where it was, and opening it again does not wait for the fade.
TEST_F(WorkspaceWindowTest, TheCommandPaletteFadesInAndOut)
{
    MotionOnHandClock clock(*window);
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->sidebar()->searchField()->setFocus();
    const auto opacity = [](QWidget *w) {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };

    bus.post(QString(WorkspaceNotification::palette));
    QPointer<CommandKPaletteView> palette = window->commandPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(opacity(palette), 0);
    EXPECT_EQ(QApplication::focusWidget(), palette->field());
    clock.advance(0.1);
    EXPECT_GT(opacity(palette), 0);
    EXPECT_LT(opacity(palette), 1);
    clock.advance(0.15);
    EXPECT_EQ(palette->graphicsEffect(), nullptr) << "at rest it draws without the effect";
    const auto panelShadowOn = [&palette] {
        const auto inner = palette->findChildren<QWidget *>();
        return std::any_of(inner.begin(), inner.end(),
                           [](QWidget *w) { return w->graphicsEffect() && w->graphicsEffect()->isEnabled(); });
    };
    EXPECT_TRUE(panelShadowOn()) << "the panel's shadow, off while the layer fades, is back";

    QTest::keyClick(palette->field(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(window->commandPalette(), nullptr);
    ASSERT_FALSE(palette.isNull()) << "it fades out where it was";
    EXPECT_TRUE(palette->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(QApplication::focusWidget(), window->sidebar()->searchField());
    clock.advance(0.1);
    EXPECT_GT(opacity(palette), 0);
    EXPECT_LT(opacity(palette), 1);

    bus.post(QString(WorkspaceNotification::palette));
    EXPECT_TRUE(palette.isNull()) << "the one fading out goes at once";
    ASSERT_NE(window->commandPalette(), nullptr);
    EXPECT_EQ(window->findChildren<CommandKPaletteView *>().size(), 1);

    QTest::keyClick(window->commandPalette()->field(), Qt::Key_Escape);
    clock.advance(0.25);
    settle();
    EXPECT_TRUE(window->findChildren<CommandKPaletteView *>().isEmpty());
}

// The slash suggestions open from the composer's edge as they fade in, grow and shrink with their
// count, and close on Escape before Escape leaves the prompt.
TEST_F(WorkspaceWindowTest, TheSlashSuggestionsOpenGrowAndCloseOnEscapeFirst)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    open(sessionConversations({}));
    MotionOnHandClock clock(*window);
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->state().commands().setCommands({AgentCommand{u"review"_s, u"Review"_s, {}, {}},
                                            AgentCommand{u"release"_s, u"Release notes"_s, {}, {}},
                                            AgentCommand{u"init"_s, u"Start"_s, {}, {}}});
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    SessionPane *pane = window->sessionPane();
    auto *stack = qobject_cast<ConversationStack *>(pane->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    QPlainTextEdit *field = stack->composer()->field();
    field->setFocus();
    QWidget *holder = pane->slashHolder();
    EXPECT_FALSE(holder->isVisible());

    QTest::keyClicks(field, u"/"_s);
    clock.advance(0.05);
    const int opening = holder->height();
    EXPECT_GT(opening, 0);
    EXPECT_GT(pane->slashOpacity(), 0);
    EXPECT_LT(pane->slashOpacity(), 1);
    clock.advance(0.15);
    const int three = holder->height();
    EXPECT_GT(three, opening);
    EXPECT_EQ(three, pane->slashPalette()->height()) << "open: the whole list shows";
    EXPECT_EQ(pane->slashOpacity(), 1);
    EXPECT_EQ(pane->slashPalette()->graphicsEffect(), nullptr) << "at rest it draws without the effect";

    QTest::keyClicks(field, u"re"_s);
    clock.advance(0.05);
    EXPECT_LT(holder->height(), three);
    clock.advance(0.15);
    const int two = holder->height();
    EXPECT_LT(two, three) << "two commands take less room than three";
    EXPECT_EQ(pane->slashPalette()->commands().size(), 2);

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), field) << "Escape closes the suggestions first";
    EXPECT_EQ(pane->model().input(), u"/re"_s);
    clock.advance(0.05);
    EXPECT_LT(holder->height(), two);
    EXPECT_LT(pane->slashOpacity(), 1);
    clock.advance(0.15);
    EXPECT_FALSE(holder->isVisible());
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), &stack->root().transcript()) << "then leaves for the transcript";

    field->setFocus();
    QTest::keyClicks(field, u"v"_s);
    clock.advance(0.2);
    EXPECT_TRUE(holder->isVisible()) << "typing on opens them again";
}

TEST_F(WorkspaceWindowTest, ClosingTheWindowStartsTheNextOneFromTheDefaults)
{
    window->state().setSelection(WorkspaceSelection::of(sessions[2]));
    window->state().setInspectorShown(false);
    EXPECT_TRUE(settings.string(u"scenes/workspace/"_s + WorkspaceWindowModel::selectionKey).has_value());
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->close();
    EXPECT_FALSE(settings.string(u"scenes/workspace/"_s + WorkspaceWindowModel::selectionKey).has_value());
    EXPECT_FALSE(settings.boolean(u"scenes/workspace/"_s + WorkspaceWindowModel::inspectorShownKey).has_value());
}

// Closing the window or quitting would drop a file's unsaved edits: the window asks first, and
// only Save or Don't Save let it go.
TEST_F(WorkspaceWindowTest, ClosingOrQuittingWithUnsavedEditsAsksFirst)
{
    int quits = 0;
    window.reset();
    window = std::make_unique<WorkspaceWindow>(
        bus, policy, WorkspaceWindow::Services{&links, QByteArray(32, 'k'), &store, &settings, &services},
        WorkspaceWindow::Actions{{}, [&] { ++quits; }, {}});
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    links.on(u"file"_s, ScriptedLinks::Answer([](const Wire::Request &r) {
        Wire::Event e(Wire::EventKind::file);
        e.file = FileContent{r.path.value_or(QString()), 4, u"read"_s, {}, {}, u"v1"_s};
        return ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
    }));
    links.on(u"file.save"_s, ScriptedLinks::Answer([](const Wire::Request &r) {
        Wire::Event e(Wire::EventKind::file);
        e.file = FileContent{r.path.value_or(QString()), 5, r.text, {}, {}, u"v2"_s};
        return ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
    }));
    QAction *quit = nullptr;
    for (QAction *action : window->findChildren<QAction *>())
        quit = action->text() == u"Quit" ? action : quit;
    ASSERT_NE(quit, nullptr);
    const auto answer = [&](const QString &button) {
        QMessageBox *question = window->editsQuestion();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->text(), u"Save changes to notes.txt?"_s);
        EXPECT_EQ(question->informativeText(), FilesPaneModel::unsavedMessage);
        for (QAbstractButton *b : question->buttons()) {
            if (b->text() == button)
                b->click();
        }
        settle();
    };
    const struct {
        const char *name;
        std::function<void()> leave;
        QString button;
        bool gone;   // the window closed, or quit was asked for
        int saves;
    } cases[] = {
        {"close, Cancel", [&] { window->close(); }, u"Cancel"_s, false, 0},
        {"close, Don't Save", [&] { window->close(); }, u"Don't Save"_s, true, 0},
        {"Quit, Cancel", [&] { quit->trigger(); }, u"Cancel"_s, false, 0},
        {"Quit, Save", [&] { quit->trigger(); }, u"Save"_s, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        window->show();
        settle();
        quits = 0;
        const int saves = int(links.requests(u"file.save"_s).size());
        std::shared_ptr<FileBrowser> browser = window->state().fileBrowser(u"/w/p"_s);
        browser->open(u"notes.txt"_s);
        settle();
        browser->startEditing();
        browser->setDraft(u"typed"_s);
        c.leave();
        settle();
        EXPECT_TRUE(window->isVisible()) << "nothing goes before the answer";
        EXPECT_EQ(quits, 0);
        answer(c.button);
        EXPECT_EQ(window->isVisible() && quits == 0, !c.gone);
        EXPECT_EQ(browser->hasUnsavedChanges(), !c.gone);
        EXPECT_EQ(int(links.requests(u"file.save"_s).size()) - saves, c.saves);
        browser->discardEdits();
    }
    // Without edits, nothing is asked.
    window->show();
    settle();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->editsQuestion(), nullptr);
}

// The real conversation in the pane: kept while the pane's identity stays, made anew for a new
// one, its composer reached by the palette, and the inspector column following its flag.
TEST_F(WorkspaceWindowTest, ThePaneHoldsItsConversationWhileItsIdentityStays)
{
    QStringList inspectors;
    open(sessionConversations({}, [&](SessionPaneModel &pane, TurnController &turn, QWidget *parent) {
        inspectors.append(pane.inputs().title + u' ' + turn.session().value_or(u"new"_s));
        return new QWidget(parent);
    }));
    const auto stack = [this] {
        return window->sessionPane() ? qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript)
                                     : nullptr;
    };

    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    QPointer<ConversationStack> first = stack();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->conversation().turn().session(), u"s0"_s);
    EXPECT_EQ(links.requests(u"transcript"_s).size(), 1);
    EXPECT_EQ(links.requests(u"watch"_s).size(), 1);
    ASSERT_NE(first->composer(), nullptr);
    EXPECT_TRUE(first->composer()->isVisibleTo(window.get()));

    // A renamed copy of the same session keeps the pane and everything it holds.
    QList<Session> renamed = sessions;
    renamed[0].title = u"Talk zero"_s;
    window->state().setSessions(renamed);
    settle();
    EXPECT_EQ(stack(), first.data());
    EXPECT_EQ(window->sessionPane()->title()->text(), u"Talk zero"_s);
    EXPECT_EQ(links.requests(u"transcript"_s).size(), 1);

    // A command picked in the palette lands in the composer's field.
    bus.post(QString(WorkspaceNotification::palette));
    ASSERT_NE(window->commandPalette(), nullptr);
    window->commandPalette()->field()->setText(u"review"_s);
    QTest::keyClick(window->commandPalette()->field(), Qt::Key_Return);
    settle();
    EXPECT_EQ(first->composer()->field()->toPlainText(), u"/review "_s);

    QWidget *inspector = window->sessionPane()->conversation().inspector;
    ASSERT_NE(inspector, nullptr);
    EXPECT_TRUE(inspector->isVisibleTo(window.get())) << "the inspector shows by default";
    window->state().setInspectorShown(false);
    EXPECT_FALSE(inspector->isVisibleTo(window.get()));

    window->state().setSelection(WorkspaceSelection::of(projects[0]));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first, nullptr) << "a new identity discards the old conversation";
    ASSERT_NE(stack(), nullptr);
    EXPECT_FALSE(stack()->conversation().turn().session().has_value());
    EXPECT_EQ(inspectors, (QStringList{u"Talk 0 s0"_s, u"New Chat new"_s}));
}

TEST_F(WorkspaceWindowTest, AFileLinkInTheConversationOpensInTheInspectorsFilesTab)
{
    open(sessionConversations({}, makeInspector));
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    window->state().setInspectorShown(false);
    settle();
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(inspector, nullptr);

    Q_EMIT stack->root().openFile(FileLinks::Target{u"src/main.cpp"_s, 12});
    settle();
    EXPECT_EQ(window->state().inspectorTab(), InspectorTab::files);
    EXPECT_TRUE(window->state().inspectorShown());
    EXPECT_TRUE(inspector->isVisibleTo(window.get()));
    EXPECT_EQ(inspector->fileBrowser().openPath(), u"src/main.cpp"_s);
    EXPECT_EQ(inspector->fileBrowser().line(), 12);
    EXPECT_EQ(&inspector->fileBrowser(), window->state().fileBrowser(u"/w/app"_s).get())
        << "the workspace keeps one browser per project";

    // A subagent's page opens its file links in the same place.
    stack->push(SubagentRoute{u"child-1"_s, u"p1"_s, u"Find the linker flags"_s, u"explore"_s});
    settle();
    auto *page = stack->findChild<SubagentPage *>();
    ASSERT_NE(page, nullptr);
    Q_EMIT page->view().openFile(FileLinks::Target{u"CMakeLists.txt"_s, std::nullopt});
    settle();
    EXPECT_EQ(inspector->fileBrowser().openPath(), u"CMakeLists.txt"_s);
}

// While a turn runs the title bar shows a spinner, turning, beside what the agent does; it goes
// when the turn ends.
TEST_F(WorkspaceWindowTest, ARunningTurnShowsATurningSpinnerInTheTitleBar)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    open(sessionConversations({}, makeInspector));
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    auto *spinner = window->findChild<SpinnerGlyph *>();
    ASSERT_NE(spinner, nullptr);
    ASSERT_TRUE(spinner->isVisible()) << "the fixture's turn runs";
    // The usage badge comes first, the spinner and what the agent does after it.
    auto *usage = window->sessionPane()->findChild<UsageBadgeView *>();
    ASSERT_NE(usage, nullptr);
    ASSERT_TRUE(usage->isVisible());
    EXPECT_LT(usage->mapTo(window.get(), QPoint()).x(), spinner->mapTo(window.get(), QPoint()).x());
    EXPECT_EQ(usage->accessibleName(), UsageBadge::spokenSummary(*usage->usage()));

    const bool was = Motion::reduced();
    Motion::setReduced(false);
    spinner->hide();
    spinner->show();
    const QImage before = spinner->grab().toImage();
    QTest::qWait(300);
    settle(); // its frame runs even if the process was held off the CPU through the wait
    EXPECT_NE(spinner->grab().toImage(), before);
    Motion::setReduced(was);

    for (EventStream *watch : links.openStreams(u"watch"_s))
        watch->push(Wire::Event(Wire::EventKind::idle));
    settle();
    EXPECT_FALSE(spinner->isVisible());
}

// Where the keyboard goes: to the prompt when a conversation opens, after a send and after a card
// is answered, whatever held it before; Escape from the prompt hands it to the transcript.
TEST_F(WorkspaceWindowTest, TheKeyboardGoesToThePromptWhereTheUserWritesAndEscapeLeavesIt)
{
    scriptConversation(links, fixtureRows(), true, Date::now());
    links.on(u"question"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    open(sessionConversations({}));
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QLineEdit *search = window->sidebar()->searchField();
    search->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), search);

    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    QPlainTextEdit *field = stack->composer()->field();
    TranscriptView *transcript = &stack->root().transcript();
    EXPECT_EQ(QApplication::focusWidget(), field) << "a conversation opens ready to write";

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), transcript);

    QuestionCardWidget *card = stack->root().questionCard();
    ASSERT_TRUE(card->isVisible()) << "the fixture's question waits";
    // As a person answers: the option, then "Answer", which takes the keyboard with the click.
    ASSERT_TRUE(press(card, pickedOption(u"clang"_s)));
    ASSERT_TRUE(press(card, labelled(u"Answer"_s)));
    settle();
    EXPECT_EQ(links.requests(u"question"_s).size(), 1);
    EXPECT_EQ(QApplication::focusWidget(), field) << "an answered card hands the keyboard back";

    // The session the fixture shows busy comes to rest, so that a prompt can go.
    ASSERT_FALSE(links.openStreams(u"watch"_s).isEmpty());
    links.openStreams(u"watch"_s).constLast()->push(Wire::Event(Wire::EventKind::idle));
    settle();
    ASSERT_FALSE(stack->conversation().turn().running());
    transcript->setFocus();
    field->setPlainText(u"Go on"_s);
    QToolButton *send = nullptr;
    for (QToolButton *b : stack->composer()->findChildren<QToolButton *>()) {
        if (b->accessibleName() == u"Send"_s)
            send = b;
    }
    ASSERT_NE(send, nullptr);
    QTest::mouseClick(send, Qt::LeftButton);
    settle();
    EXPECT_EQ(links.requests(u"prompt"_s).size(), 1);
    EXPECT_EQ(QApplication::focusWidget(), field) << "after a send, the next prompt is written in place";
}

// Goes through the permission card's choices as a person does and types after each: the keyboard
// is on the field the choice opened, back on the row chosen, or else on the prompt.
void walkCardChoices(PermissionCardWidget *card, QWidget *prompt, QLineEdit *search)
{
    const auto scopeRow = [](const QString &id) {
        return [id](QPushButton *b) { return b->objectName() == u"scope:"_s + id; };
    };
    const struct Step {
        const char *name;
        std::function<bool(QPushButton *)> press;
        QString holder; // the object name of what gets the keyboard; "prompt" for the prompt field
        PermissionCard::Mode mode;
    } steps[] = {
        {"Reject…", labelled(u"Reject…"_s), u"redirection"_s, PermissionCard::Mode::redirecting},
        {"Back from the redirect", labelled(u"Back"_s), u"prompt"_s, PermissionCard::Mode::standard},
        {"Allow…", labelled(u"Allow…"_s), u"prompt"_s, PermissionCard::Mode::choosingScope},
        {"a scope row", scopeRow(u"prefix"_s), u"scope:prefix"_s, PermissionCard::Mode::choosingScope},
        {"Back from the scopes", labelled(u"Back"_s), u"prompt"_s, PermissionCard::Mode::standard},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(press(card, step.press));
        EXPECT_EQ(card->model().mode(), step.mode);
        QWidget *holder = QApplication::focusWidget();
        ASSERT_NE(holder, nullptr);
        if (step.holder == u"prompt")
            EXPECT_EQ(holder, prompt) << holder->metaObject()->className() << " " << holder->objectName().toStdString();
        else
            EXPECT_EQ(holder->objectName(), step.holder);
        QTest::keyClicks(holder, u"x"_s);
        settle();
        EXPECT_TRUE(search->text().isEmpty()) << "typing never filters the sidebar";
    }
    EXPECT_EQ(card->model().redirection(), u"x"_s) << "what was typed after Reject… went to the redirect";
    EXPECT_EQ(card->model().scopeID(), u"prefix"_s);
}

// What a person types after a choice on the permission card: into the field the choice opened,
// back on the row they chose, or else into the prompt; never into the sidebar's search.
TEST_F(WorkspaceWindowTest, CardChoicesHandTheKeyboardToTheFieldTheyOpenElseToThePrompt)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    open(sessionConversations({}));
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    PermissionCardWidget *card = stack->root().permissionCard();
    ASSERT_TRUE(card->isVisible()) << "the fixture's permission waits";
    QPlainTextEdit *prompt = stack->composer()->field();
    QLineEdit *search = window->sidebar()->searchField();

    walkCardChoices(card, prompt, search);
}

// The same choices on the card of the inspector's Approvals tab: the keyboard stays in the tab's
// card or goes to the prompt, wherever it was before.
TEST_F(WorkspaceWindowTest, ApprovalsTabCardChoicesHandTheKeyboardToTheFieldTheyOpenElseToThePrompt)
{
    ASSERT_NO_FATAL_FAILURE(openOnApprovals(false));
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(inspector, nullptr);
    PermissionCardWidget *card = inspector->permissionCard();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(card->isVisible()) << "the fixture's permission waits in the tab";
    QLineEdit *search = window->sidebar()->searchField();
    search->setFocus();

    walkCardChoices(card, stack->composer()->field(), search);
}

// Allow Once asks the owner first. Cancelled, the request and its card stay and the keyboard is
// back on Allow Once; approved, the request goes and the keyboard is on the prompt. Alike in the
// conversation and in the inspector's Approvals tab.
class OwnerCheckTest : public WorkspaceWindowTest {
protected:
    void allowOnceCancelledThenApproved(bool inInspector);
};

void OwnerCheckTest::allowOnceCancelledThenApproved(bool inInspector)
{
    installButtonKeys(); // as the application does: Return presses Allow Once
    class Owner final : public OwnerAuthenticator {
    public:
        bool available() const override { return true; }
        QString account() const override { return u"ada"_s; }
        QCoro::Task<bool> check(QByteArray secret) override
        {
            const bool passed = secret == "hunter2";
            wipeSecret(secret);
            co_return passed;
        }
    };
    const auto prompt = [] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<OwnerPromptDialog *>(w); dialog && dialog->isVisible())
                return dialog;
        }
        return static_cast<OwnerPromptDialog *>(nullptr);
    };
    {
        Owner owner;
        scriptConversation(links, fixtureRows(), false, Date::now());
        open(windowConversations(settings, &owner));
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->state().setSelection(WorkspaceSelection::of(sessions[0]));
        if (inInspector) {
            window->state().setInspectorShown(true);
            window->state().setInspectorTab(InspectorTab::approvals);
        }
        settle();
        auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
        ASSERT_NE(stack, nullptr);
        auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
        PermissionCardWidget *card = inInspector ? (inspector ? inspector->permissionCard() : nullptr) : stack->root().permissionCard();
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->isVisible());
        const auto allowOnce = [&]() -> QPushButton * {
            for (QPushButton *b : card->findChildren<QPushButton *>()) {
                if (b->isVisible() && b->text() == u"Allow Once"_s)
                    return b;
            }
            return nullptr;
        };
        ASSERT_NE(allowOnce(), nullptr);

        for (const bool approve : {false, true}) {
            SCOPED_TRACE(approve ? "approved" : "cancelled");
            allowOnce()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(allowOnce(), Qt::Key_Return);
            settle();
            OwnerPromptDialog *dialog = prompt();
            ASSERT_NE(dialog, nullptr) << "the owner check did not ask";
            QApplication::setActiveWindow(dialog);
            settle();
            if (approve) {
                QTest::keyClicks(dialog->field(), u"hunter2"_s);
                QTest::keyClick(dialog->field(), Qt::Key_Return);
            } else {
                QTest::keyClick(dialog, Qt::Key_Escape);
            }
            settle();
            QApplication::setActiveWindow(window.get());
            settle();
            EXPECT_EQ(prompt(), nullptr);
            QWidget *focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (!approve) {
                EXPECT_TRUE(links.requests(u"permission"_s).isEmpty());
                EXPECT_EQ(focused, allowOnce()) << focused->metaObject()->className() << " "
                                                << focused->accessibleName().toStdString();
            } else {
                EXPECT_EQ(links.requests(u"permission"_s).size(), 1);
                EXPECT_EQ(focused, stack->composer()->field()) << focused->metaObject()->className();
            }
        }
    }
}

TEST_F(OwnerCheckTest, CancelledInTheConversationTheKeyboardIsBackOnAllowOnce)
{
    allowOnceCancelledThenApproved(false);
}

TEST_F(OwnerCheckTest, CancelledInTheApprovalsTabTheKeyboardIsBackOnAllowOnce)
{
    allowOnceCancelledThenApproved(true);
}

// Tab from the transcript goes through the card's buttons to the prompt, not through the
// inspector beside them.
TEST_F(WorkspaceWindowTest, TabGoesFromTheTranscriptThroughTheCardsToThePrompt)
{
    ASSERT_NO_FATAL_FAILURE(openWithInspector(false));
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    QWidget *inspector = window->sessionPane()->conversation().inspector;
    ASSERT_NE(inspector, nullptr);
    PermissionCardWidget *card = stack->root().permissionCard();
    ASSERT_TRUE(card->isVisible());
    // A choice made afresh buttons; the order holds for them too.
    ASSERT_TRUE(press(card, labelled(u"Reject…"_s)));
    ASSERT_TRUE(press(card, labelled(u"Back"_s)));
    stack->root().transcript().setFocus();
    QStringList path;
    bool throughCard = false;
    for (int i = 0; i < 12 && QApplication::focusWidget() != stack->composer()->field(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        path.append(QString::fromLatin1(now->metaObject()->className()) + u' ' + now->accessibleName());
        EXPECT_FALSE(inspector->isAncestorOf(now)) << path.join(u" > "_s).toStdString();
        throughCard = throughCard || card->isAncestorOf(now);
    }
    EXPECT_EQ(QApplication::focusWidget(), stack->composer()->field()) << path.join(u" > "_s).toStdString();
    EXPECT_TRUE(throughCard) << path.join(u" > "_s).toStdString();
}

// In the Approvals tab, Tab goes from the tab bar into the card, its buttons made afresh by a
// choice included, before it leaves the inspector.
TEST_F(WorkspaceWindowTest, TabGoesFromTheApprovalsTabBarThroughItsCard)
{
    ASSERT_NO_FATAL_FAILURE(openOnApprovals(false));
    auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
    ASSERT_NE(inspector, nullptr);
    PermissionCardWidget *card = inspector->permissionCard();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(press(card, labelled(u"Reject…"_s)));
    ASSERT_TRUE(press(card, labelled(u"Back"_s)));
    settle();
    QList<QWidget *> buttons;
    for (QPushButton *b : card->findChildren<QPushButton *>()) {
        if (b->isVisible() && (b->focusPolicy() & Qt::TabFocus))
            buttons.append(b);
    }
    ASSERT_GE(buttons.size(), 2);

    inspector->tabBar()->setFocus();
    QStringList path;
    QList<QWidget *> met;
    for (int i = 0; i < buttons.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        path.append(QString::fromLatin1(now->metaObject()->className()) + u' ' + now->accessibleName()
                    + (qobject_cast<QPushButton *>(now) ? u' ' + qobject_cast<QPushButton *>(now)->text() : QString()));
        met.append(now);
    }
    std::sort(met.begin(), met.end());
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(met, buttons) << path.join(u" > "_s).toStdString();
}

// The send button's shortcuts work wherever the keyboard is in the pane: Ctrl+. stops the turn
// from the transcript, a card or the prompt, and Ctrl+Return sends once the turn is over.
TEST_F(WorkspaceWindowTest, TheSendButtonsShortcutsWorkFromAnywhereInThePane)
{
    links.on(u"abort"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    ASSERT_NO_FATAL_FAILURE(openWithInspector(false));
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    TurnController &turn = stack->conversation().turn();
    ASSERT_TRUE(turn.running());
    QPlainTextEdit *prompt = stack->composer()->field();
    TranscriptView *transcript = &stack->root().transcript();
    QPushButton *allowOnce = visibleButton(*stack->root().permissionCard(), u"Allow Once"_s);
    ASSERT_NE(allowOnce, nullptr);

    const struct {
        const char *name;
        QWidget *holder;
    } holders[] = {{"transcript", transcript}, {"card", allowOnce}, {"prompt", prompt}};
    int aborts = 0;
    for (const auto &h : holders) {
        SCOPED_TRACE(h.name);
        h.holder->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), h.holder);
        QTest::keyClick(h.holder, Qt::Key_Period, Qt::ControlModifier);
        settle();
        EXPECT_EQ(links.requests(u"abort"_s).size(), ++aborts);
    }
    EXPECT_TRUE(links.requests(u"prompt"_s).isEmpty()) << "Ctrl+Return sends nothing while the turn runs";

    for (EventStream *watch : links.openStreams(u"watch"_s))
        watch->push(Wire::Event(Wire::EventKind::idle));
    settle();
    ASSERT_FALSE(turn.running());
    prompt->setPlainText(u"Go on"_s);
    transcript->setFocus();
    QTest::keyClick(transcript, Qt::Key_Period, Qt::ControlModifier);
    settle();
    EXPECT_EQ(links.requests(u"abort"_s).size(), aborts) << "nothing runs, nothing to stop";
    QTest::keyClick(transcript, Qt::Key_Return, Qt::ControlModifier);
    settle();
    ASSERT_EQ(links.requests(u"prompt"_s).size(), 1);
    EXPECT_EQ(links.requests(u"prompt"_s).constLast().text, u"Go on"_s);
}

// A card answered in the inspector's Approvals tab hands the keyboard to the prompt, as one
// answered in the conversation does.
TEST_F(WorkspaceWindowTest, ACardAnsweredInTheApprovalsTabHandsTheKeyboardToThePrompt)
{
    for (const bool question : {false, true}) {
        SCOPED_TRACE(question ? "question" : "permission");
        links.on(u"permission"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        links.on(u"question"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        ASSERT_NO_FATAL_FAILURE(openOnApprovals(question));
        auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
        auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
        ASSERT_NE(stack, nullptr);
        ASSERT_NE(inspector, nullptr);
        QWidget *card = question ? static_cast<QWidget *>(inspector->questionCard())
                                 : static_cast<QWidget *>(inspector->permissionCard());
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->isVisible());
        window->sidebar()->searchField()->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), window->sidebar()->searchField());
        const QString kind = question ? u"question"_s : u"permission"_s;
        const qsizetype sent = links.requests(kind).size();

        if (question) {
            ASSERT_TRUE(press(card, pickedOption(u"clang"_s)));
            ASSERT_TRUE(press(card, labelled(u"Answer"_s)));
        } else {
            ASSERT_TRUE(press(card, labelled(u"Allow Once"_s)));
        }
        settle();
        EXPECT_EQ(links.requests(kind).size(), sent + 1);
        EXPECT_EQ(QApplication::focusWidget(), stack->composer()->field());
    }
}

// On a subagent's page there is no prompt: a card answered there, or in the Approvals tab while
// the page shows, leaves the keyboard on the page's transcript, so typing never filters the
// sidebar. Opening the page already hands it the keyboard.
TEST_F(WorkspaceWindowTest, CardsAnsweredWhileASubagentsPageShowsLeaveTheKeyboardOnThePage)
{
    const struct {
        const char *name;
        bool inInspector;
        bool question;
    } cases[] = {
        {"Allow Once on the page", false, false},
        {"Answer on the page", false, true},
        {"Allow Once in the Approvals tab", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"permission"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        links.on(u"question"_s, QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        ASSERT_NO_FATAL_FAILURE(openOnApprovals(c.question));
        auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
        auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
        ASSERT_NE(stack, nullptr);
        ASSERT_NE(inspector, nullptr);
        QLineEdit *search = window->sidebar()->searchField();
        search->setFocus();
        stack->push(SubagentRoute{u"child-1"_s, u"/w/app"_s, u"check the notes"_s, u"general"_s});
        settle();
        auto *page = stack->currentWidget()->findChild<SubagentPage *>();
        ASSERT_NE(page, nullptr);
        TranscriptView *transcript = &page->view().transcript();
        EXPECT_EQ(QApplication::focusWidget(), transcript) << "the page opens with the keyboard";

        // The child's load and watch bring the fixture's request to the page as well.
        QWidget *card = c.inInspector ? static_cast<QWidget *>(inspector->permissionCard())
                        : c.question  ? static_cast<QWidget *>(page->view().questionCard())
                                      : static_cast<QWidget *>(page->view().permissionCard());
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->isVisible());
        search->setFocus();
        const QString kind = c.question ? u"question"_s : u"permission"_s;
        const qsizetype sent = links.requests(kind).size();
        if (c.question) {
            ASSERT_TRUE(press(card, pickedOption(u"clang"_s)));
        }
        ASSERT_TRUE(press(card, labelled(c.question ? u"Answer"_s : u"Allow Once"_s)));
        settle();
        EXPECT_EQ(links.requests(kind).size(), sent + 1);
        QWidget *holder = QApplication::focusWidget();
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder, transcript) << holder->metaObject()->className();
        QTest::keyClicks(holder, u"x"_s);
        settle();
        EXPECT_TRUE(search->text().isEmpty()) << "typing never filters the sidebar";
    }
}

// The transcript sits beside its scroll bar while the cards and the composer below span the
// whole pane: all three must still start and end on one column, wide or narrow.
TEST_F(WorkspaceWindowTest, TheTranscriptTheCardsAndTheComposerShareOneColumn)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    open(sessionConversations({}, makeInspector));
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    TranscriptView &transcript = stack->root().transcript();
    PermissionCardWidget *card = stack->root().permissionCard();
    ComposerWidget *composer = stack->composer();
    ASSERT_NE(composer, nullptr);

    for (const auto &[width, inspector] : {std::pair{1440, true}, std::pair{1440, false}, std::pair{1000, true}}) {
        SCOPED_TRACE(QStringLiteral("%1 wide, inspector %2").arg(width).arg(inspector).toStdString());
        window->state().setInspectorShown(inspector);
        window->resize(width, 800);
        settle();
        ASSERT_TRUE(card->isVisible()) << "the fixture's permission waits";
        ASSERT_TRUE(transcript.verticalScrollBar()->isVisible()) << "the fixture must overflow the transcript";
        const TranscriptLayout::Span column = transcript.column();
        const int left = transcript.viewport()->mapTo(window.get(), QPoint(column.left, 0)).x();
        const int cardLeft = card->mapTo(window.get(), QPoint(0, 0)).x();
        // The composer draws its panel 10 inside its own edges.
        const int panelLeft = composer->mapTo(window.get(), QPoint(10, 0)).x();
        EXPECT_EQ(left, cardLeft);
        EXPECT_EQ(left, panelLeft);
        EXPECT_EQ(column.width, card->width());
        EXPECT_EQ(column.width, composer->width() - 20);
    }
}

// A subagent's page takes the conversation's place at the conversation's width: the inspector
// keeps its own, and the page's bar shows its title and the agent apart.
TEST_F(WorkspaceWindowTest, ASubagentsPageKeepsTheConversationsWidth)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    open(sessionConversations({}, makeInspector));
    window->resize(1200, 800);
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    window->state().setInspectorShown(true);
    settle();
    QSplitter *split = window->sessionPane()->split();
    const QList<int> before = split->sizes();
    ASSERT_EQ(before.size(), 2);
    auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
    ASSERT_NE(stack, nullptr);
    stack->push(SubagentRoute{u"child-1"_s, u"/w/app"_s, u"check the notes"_s, u"general"_s});
    settle();
    const QList<int> after = split->sizes();
    EXPECT_EQ(after, before) << "conversation " << after.value(0) << ", inspector " << after.value(1);
    const auto *page = stack->currentWidget();
    ASSERT_NE(page, stack->widget(0));
    // The title, and the agent on a line of its own below it.
    const QLabel *title = nullptr;
    const QLabel *agent = nullptr;
    for (const QLabel *label : page->findChildren<QLabel *>()) {
        if (label->isVisible() && label->accessibleName() == u"check the notes")
            title = label;
        if (label->isVisible() && label->accessibleName() == u"General subagent")
            agent = label;
    }
    ASSERT_NE(title, nullptr);
    ASSERT_NE(agent, nullptr);
    EXPECT_GE(agent->mapTo(page, QPoint()).y(), title->mapTo(page, QPoint(0, title->height())).y());
    stack->pop();
    settle();
    EXPECT_EQ(split->sizes(), before);

    // A request with a long command, shown on the conversation's card and in the inspector's
    // Approvals tab, scrolls sideways in its box instead of widening either column.
    window->state().setInspectorTab(InspectorTab::approvals);
    Wire::Event ask(Wire::EventKind::permission);
    PermissionRequest wide = *stack->conversation().turn().permission();
    wide.id = u"perm-wide"_s;
    wide.patterns = QStringList{u"bash -lc 'for f in $(git ls-files tests); do "_s + QString(u"x"_s).repeated(400) + u"; done'"_s};
    ask.permission = wide;
    for (EventStream *watch : links.openStreams(u"watch"_s))
        watch->push(ask);
    settle();
    ASSERT_EQ(stack->conversation().turn().permission()->id, u"perm-wide"_s);
    EXPECT_EQ(split->sizes(), before);
    EXPECT_LE(stack->root().permissionCard()->width(), SessionPane::contentWidth);
}

// The window's scroll bars follow the appearance: in the dark, a dark groove under a handle that
// still shows (the platform style drew a light grey slab there); and the slimmer bars leave the
// inspector's file rows their full width, counts and all.
TEST_F(WorkspaceWindowTest, ScrollBarsFollowTheAppearanceAndLeaveTheRowsTheirWidth)
{
    scriptConversation(links, fixtureRows(), false, Date::now());
    Wire::Event changes(Wire::EventKind::changes);
    changes.changes = WorkingChanges{u"main"_s, u"main"_s,
                                     {FileDiff{u"tests/fuzz/CMakeLists.txt"_s, {}, 12, 3, {}},
                                      FileDiff{u".ci/run"_s, {}, 1, {}, {}}},
                                     u"git"_s};
    links.on(u"changes"_s, QList<Wire::Event>{changes, Wire::Event::done()});
    const QPalette original = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(original); });
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QPalette look = original;
        const QColor ground = dark ? QColor(0x2B, 0x2A, 0x28) : QColor(0xEF, 0xEF, 0xEF);
        for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            look.setColor(role, ground);
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            look.setColor(role, dark ? QColor(0xF0, 0xEE, 0xE8) : QColor(0x14, 0x14, 0x13));
        QApplication::setPalette(look);
        open(sessionConversations({}, makeInspector));
        window->resize(1440, 800);
        window->state().setSelection(WorkspaceSelection::of(sessions[0]));
        settle();
        auto *stack = qobject_cast<ConversationStack *>(window->sessionPane()->conversation().transcript);
        ASSERT_NE(stack, nullptr);
        QScrollBar *bar = stack->root().transcript().verticalScrollBar();
        ASSERT_TRUE(bar->isVisible()) << "the fixture must overflow the transcript";

        // The bar as the window shows it, over what lies behind it.
        const QImage picture = window->grab().toImage();
        const QPoint middle = bar->mapTo(window.get(), QPoint(bar->width() / 2, 0));
        float lightest = 0, darkest = 1;
        for (int y = middle.y(); y < middle.y() + bar->height(); ++y) {
            const float lightness = picture.pixelColor(middle.x(), y).lightnessF();
            lightest = std::max(lightest, lightness);
            darkest = std::min(darkest, lightness);
        }
        const float background = DesignColors::background.resolve(dark).lightnessF();
        const float groove = dark ? darkest : lightest;
        const float handle = dark ? lightest : darkest;
        EXPECT_NEAR(groove, background, 0.05f) << "the groove is the transcript's own background";
        EXPECT_GT(std::abs(handle - groove), 0.08f) << "the handle shows";
        if (dark) {
            EXPECT_LT(handle, 0.5f) << "no light slab in the dark";
        }

        auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
        ASSERT_NE(inspector, nullptr);
        ASSERT_NE(inspector->changesPane(), nullptr);
        QListWidget *files = inspector->changesPane()->fileList();
        ASSERT_EQ(files->count(), 2);
        for (int i = 0; i < files->count(); ++i)
            EXPECT_LE(files->visualItemRect(files->item(i)).right(), files->viewport()->width() - 1)
                << "a row wider than the list pushes its counts out of sight";
    }
}

// The inspector is as wide as the user drags it, up to the widest column: wide enough there for
// the side-by-side diff. The width stays through a window resize and a new pane, and the window's
// storage keeps it for the next launch.
TEST_F(WorkspaceWindowTest, TheInspectorTakesTheWidthItIsDraggedToAndKeepsIt)
{
    Wire::Event changes(Wire::EventKind::changes);
    changes.changes = WorkingChanges{u"main"_s, u"main"_s,
                                     {FileDiff{u"src/app.cpp"_s, u"@@ -1,2 +1,2 @@\n-old\n+new\n same\n"_s, 1, 1, {}}},
                                     u"git"_s};
    links.on(u"changes"_s, QList<Wire::Event>{changes, Wire::Event::done()});
    open(sessionConversations({}, makeInspector));
    window->resize(2560, 900);
    window->state().setSelection(WorkspaceSelection::of(sessions[0]));
    settle();
    QSplitter *split = window->sessionPane()->split();
    auto *inspector = qobject_cast<InspectorPane *>(window->sessionPane()->conversation().inspector);
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->width(), SessionPane::inspectorWidth.ideal);
    ASSERT_NE(inspector->changesPane(), nullptr);
    SplitDiffView *diff = inspector->changesPane()->diffView();
    EXPECT_FALSE(diff->model().sideBySide());

    // A drag of the edge between the conversation and the inspector, as the mouse does it.
    const auto drag = [&](int by) {
        QSplitterHandle *handle = split->handle(1);
        const QPoint from(handle->width() / 2, handle->height() / 2);
        const QPoint to = from + QPoint(by, 0);
        const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(handle, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        send(QEvent::MouseMove, to, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
        settle();
    };
    drag(-200);
    EXPECT_EQ(inspector->width(), SessionPane::inspectorWidth.ideal + 200);
    EXPECT_EQ(window->state().inspectorWidth(), SessionPane::inspectorWidth.ideal + 200);
    drag(-1000);
    EXPECT_EQ(inspector->width(), SessionPane::inspectorWidth.maximum) << "no wider than the widest column";
    EXPECT_TRUE(diff->model().sideBySide()) << "wide enough for the side-by-side diff";
    EXPECT_EQ(settings.string(u"scenes/workspace/"_s + WorkspaceWindowModel::inspectorWidthKey),
              QString::number(SessionPane::inspectorWidth.maximum));

    window->resize(1800, 900);
    settle();
    EXPECT_EQ(inspector->width(), SessionPane::inspectorWidth.maximum) << "the window's size goes to the conversation";
    window->state().setSelection(WorkspaceSelection::of(sessions[1]));
    settle();
    QWidget *next = window->sessionPane()->conversation().inspector;
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->width(), SessionPane::inspectorWidth.maximum) << "a new pane keeps the width";

    // The next launch of the window starts with it.
    window.reset();
    open(sessionConversations({}, makeInspector));
    EXPECT_EQ(window->state().inspectorWidth(), SessionPane::inspectorWidth.maximum);
}

// The widget of that name on screen: pages that went may linger hidden until they are deleted.
template <typename W>
W *shownChild(QWidget *in, const QString &name)
{
    for (W *widget : in->findChildren<W *>(name)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

// The management pages build their rows afresh with every answer: the keyboard stays where the
// user had it, on the same row's switch or in the search field, not in the sidebar.
TEST_F(WorkspaceWindowTest, APageRebuiltByAnAnswerKeepsTheKeyboardWhereItWas)
{
    ScheduledTask task;
    task.id = u"a"_s;
    task.name = u"Report"_s;
    task.cron = u"0 9 * * *"_s;
    const auto schedules = [](ScheduledTask t, std::optional<bool> enabled) {
        t.enabled = enabled;
        Wire::Event event(Wire::EventKind::schedules);
        event.tasks = QList{t};
        return QList<Wire::Event>{event, Wire::Event(Wire::EventKind::done)};
    };
    const auto servers = [](std::optional<bool> on) {
        McpServer server;
        server.name = u"echo"_s;
        server.status = u"connected"_s;
        server.configured = true;
        server.defaultEnabled = on;
        Wire::Event event(Wire::EventKind::mcp);
        event.mcp = QList{server};
        return QList<Wire::Event>{event, Wire::Event(Wire::EventKind::done)};
    };
    links.on(u"schedule.list"_s, schedules(task, std::nullopt));
    links.on(u"schedule.save"_s, schedules(task, false));
    links.on(u"mcp.list"_s, servers(true));
    links.on(u"mcp.defaults"_s, servers(false));
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    const struct {
        const char *name;
        WorkspaceSelection::Kind page;
        QString row;
        QString toggle;
    } cases[] = {
        {"a schedule's switch", WorkspaceSelection::Kind::schedules, u"task:a"_s, u"enabledSwitch"_s},
        {"an MCP server's switch", WorkspaceSelection::Kind::mcpServers, u"server:echo"_s, u"defaultSwitch"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        window->state().setSelection(WorkspaceSelection::page(c.page));
        settle();
        auto *row = shownChild<QWidget>(window.get(), c.row);
        ASSERT_NE(row, nullptr);
        auto *toggle = row->findChild<Switch *>(c.toggle);
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(toggle->isChecked());
        toggle->setFocus();
        QTest::keyClick(toggle, Qt::Key_Space);
        settle();
        auto *focused = dynamic_cast<Switch *>(QApplication::focusWidget());
        const QWidget *holder = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "the keyboard went to "
                                    << (holder ? std::string(holder->metaObject()->className()) + " " + holder->objectName().toStdString()
                                               : std::string("nothing"));
        EXPECT_EQ(focused->objectName(), c.toggle);
        EXPECT_EQ(focused->parentWidget()->objectName(), c.row);
        EXPECT_FALSE(focused->isChecked()) << "the switch of the rebuilt row, as the Mac answered";
    }

    // Typing in the page's search field filters the rows: the keyboard and the cursor stay.
    window->state().setSelection(WorkspaceSelection::page(WorkspaceSelection::Kind::schedules));
    settle();
    auto *search = shownChild<QLineEdit>(window.get(), u"search"_s);
    ASSERT_NE(search, nullptr);
    search->setFocus();
    // Each key to whatever holds the keyboard then, as a person types.
    const auto type = [](const QList<std::variant<Qt::Key, char>> &keys) {
        for (const auto &key : keys) {
            QWidget *holder = QApplication::focusWidget();
            ASSERT_NE(holder, nullptr);
            if (std::holds_alternative<char>(key))
                QTest::keyClick(holder, std::get<char>(key));
            else
                QTest::keyClick(holder, std::get<Qt::Key>(key));
            settle();
        }
    };
    type({'R', 'e', 'p', Qt::Key_Home, 'a', 'b'});
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->objectName(), u"search"_s);
    EXPECT_EQ(field->text(), u"abRep"_s);
    EXPECT_EQ(field->cursorPosition(), 2);
}

} // namespace
} // namespace kestrel::test
