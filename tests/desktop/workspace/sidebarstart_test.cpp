// The sidebar as the workspace opens while OpenCode is still starting: the lists are refused as
// "starting" and asked again until they come. No row moves once it is on screen, so a click aimed
// at a row as soon as it shows lands on it.
#include "desktop/workspace/sidebarmodel.h"
#include "desktop/workspace/sidebarview.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"
#include "support/shellfixture.h"

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Line = SidebarView::Line;

class SidebarStartTest : public ShellFixture {
protected:
    // What each shown line is, for a click: a row by its text, a Mac by its title.
    QString keyOf(const Line &line) const
    {
        switch (line.type) {
        case Line::Type::row: return line.row.text;
        case Line::Type::mac: return u"mac "_s + line.mac.title;
        case Line::Type::pairMac: return u"pair"_s;
        case Line::Type::heading: return {};
        }
        return {};
    }

    ManualTimers timers;
    ScriptedLinks links{timers};
};

TEST_F(SidebarStartTest, RowsKeepTheirPlacesWhileTheListsLoad)
{
    Project chats{u"chats"_s, u"/data/Chats"_s};
    chats.scratch = true;
    const QList<Project> projects{chats, Project{u"app"_s, u"/w/app"_s}};
    const QList<Session> sessions{Session{u"s1"_s, u"Talk"_s, u"/w/app"_s, Date{1000.0}}};
    const QString starting = u"OpenCode is starting on your Mac \u2014 try again in a moment."_s;
    // Refused as starting three times, as a Mac whose OpenCode takes a second or two to come up.
    int refusals = 3;
    const auto answer = [&](Wire::Event listed) {
        return [&, listed](const Wire::Request &) {
            if (refusals > 0)
                return ScriptedLinks::Script{{{Wire::Event::failed(starting, true)}}};
            return ScriptedLinks::Script{{{listed}, {Wire::Event::done()}}};
        };
    };
    Wire::Event listedSessions(Wire::EventKind::sessions);
    listedSessions.sessions = sessions;
    Wire::Event listedProjects(Wire::EventKind::projects);
    listedProjects.projects = projects;
    links.on(u"sessions"_s, answer(listedSessions));
    links.on(u"projects"_s, answer(listedProjects));

    WorkspaceState state(WorkspaceState::Options{&links, QByteArray(32, 'k'), &timers, &store});
    SidebarModel model(state);
    SidebarView view(model, {});
    view.resize(SidebarView::idealWidth, 800);
    view.show();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));

    QHash<QString, int> placeOf; // where each line was first seen
    QStringList moved;
    const auto look = [&](const char *when) {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        for (int i = 0; i < view.list()->count() && i < view.lines().size(); ++i) {
            const QString key = keyOf(view.lines()[i]);
            if (key.isEmpty() || key == starting)
                continue;
            const int y = view.list()->visualItemRect(view.list()->item(i)).top();
            if (!placeOf.contains(key))
                placeOf.insert(key, y);
            else if (placeOf.value(key) != y)
                moved.append(u"%1 from %2 to %3 (%4)"_s.arg(key).arg(placeOf.value(key)).arg(y).arg(QString::fromUtf8(when)));
        }
    };
    look("before any answer");
    state.refresh();
    look("asked");
    for (; refusals > 0; --refusals) {
        look("refused");
        timers.advance(WorkspaceState::longestListRetry);
        look("asked again");
    }
    timers.advance(WorkspaceState::longestListRetry);
    look("listed");
    ASSERT_EQ(state.projects().size(), 2) << "the lists never came";
    EXPECT_TRUE(moved.isEmpty()) << moved.join(u"; "_s).toStdString();

    // Everything is there now, New Chat leading to the chats project.
    for (const QString &key : {u"New Chat"_s, u"Scheduled"_s, u"MCP Servers"_s, u"mac This Mac"_s, u"app"_s, u"Add Folder\u2026"_s})
        EXPECT_TRUE(placeOf.contains(key)) << key.toStdString();
    ASSERT_FALSE(view.lines().isEmpty());
    EXPECT_EQ(view.lines()[0].row.selection, WorkspaceSelection::of(chats));
}

} // namespace
} // namespace kestrel::test
