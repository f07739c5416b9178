// The Files tab's browser and its view model over scripted links: listings, opening inside the
// project only, the newest read winning, saves with versions and conflicts, navigation held back
// by unsaved edits, the index and quick open, and the prompts' texts.
#include "desktop/files/filespanemodel.h"
#include "desktop/files/statuscolors.h"
#include "desktop/state/filebrowser.h"
#include "desktop/state/workspacestate.h"

#include "support/conversationfixture.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QSignalSpy>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using K = Wire::EventKind;

// The project's absolute path. Paths in requests and listings are relative to it, so
// "/w/app/src/main.cpp" is expected to open as "src/main.cpp".
const QString root = u"/w/app"_s;

// The name is the last part of the path, "util.h" for "src/lib/util.h". The fields left empty
// include the git status, so such a row carries no mark.
FileEntry entry(const QString &path, bool directory = false)
{
    return FileEntry{path, path.section(u'/', -1), directory, {}, {}, {}};
}

// The event names no folder: the browser has to file the entries under the folder it asked for.
Wire::Event listing(QList<FileEntry> entries)
{
    Wire::Event e(K::files);
    e.entries = std::move(entries);
    return e;
}

// The default version "v1" is the one that saves and watches are later expected to send back. The
// size counts UTF-16 units, which equals bytes only for plain ASCII text.
Wire::Event fileEvent(const QString &path, const QString &text, const QString &version = u"v1"_s)
{
    Wire::Event e(K::file);
    e.file = FileContent{path, text.size(), text, {}, {}, version};
    return e;
}

// A failure with words and the conflict flag. The flag must win: tests expect conflict() to be set
// and the words not to appear as a save error.
Wire::Event conflictEvent()
{
    Wire::Event e = Wire::Event::failed(u"The file changed on your Mac."_s);
    e.conflict = true;
    return e;
}

// A project with a folder src holding src/lib, a README and src/main.cpp; every file reads as
// "text of <path>".
class FileBrowserTest : public ::testing::Test {
protected:
    FileBrowserTest()
    {
        // These are defaults: a test that scripts "files" or "file" again replaces them. A folder
        // not named here is answered with an empty listing, not with a failure.
        links.on(u"files"_s, [](const Wire::Request &r) {
            const QString path = r.path.value_or(QString());
            QList<FileEntry> entries;
            if (path.isEmpty())
                entries = {entry(u"src"_s, true), entry(u"README.md"_s)};
            else if (path == u"src")
                entries = {entry(u"src/lib"_s, true), entry(u"src/main.cpp"_s)};
            else if (path == u"src/lib")
                entries = {entry(u"src/lib/util.h"_s)};
            return ScriptedLinks::Script{{{listing(entries)}, {Wire::Event::done()}}};
        });
        links.on(u"file"_s, [](const Wire::Request &r) {
            const QString path = r.path.value_or(QString());
            return ScriptedLinks::Script{{{fileEvent(path, u"text of "_s + path)}, {Wire::Event::done()}}};
        });
    }

    MakeLink maker() { return links.maker(LinkTarget::local(QByteArray(32, 'k'))); }
    // Counts from the start of the test, so a test in the middle of its steps takes the count
    // before and compares the difference.
    int sent(const QString &kind) const { return int(links.requests(kind).size()); }
    // An open, editable file with a changed draft.
    void editing(const QString &path, const QString &draft)
    {
        // The read has to end before editing starts, since the draft begins as the text that was
        // read. Call this only while no changed draft is open, or the open would be held back for
        // an answer.
        browser.open(path);
        settleEvents();
        browser.startEditing();
        browser.setDraft(draft);
    }

    // links has to stay declared before browser: the browser's initializer already calls maker(),
    // which uses it.
    ScriptedLinks links;
    FileBrowser browser{root, maker()};
};

TEST_F(FileBrowserTest, TheTreeListsFoldersOnDemandAndKeepsListingsWhenCollapsed)
{
    QCoro::waitFor(browser.loadRoot());
    QCoro::waitFor(browser.loadRoot());
    EXPECT_EQ(sent(u"files"_s), 1) << "a held root is not asked again";
    EXPECT_EQ(links.requests(u"files"_s)[0].project, root);

    // toggle() gives nothing to wait on, so the events are settled before the next step relies on
    // the listing.
    browser.toggle(u"src"_s);
    settleEvents();
    browser.toggle(u"src/lib"_s);
    settleEvents();
    const QList<FileBrowser::Row> rows = browser.rows();
    QStringList shown;
    QList<int> depths;
    for (const FileBrowser::Row &row : rows) {
        shown.append(row.entry.path);
        depths.append(row.depth);
    }
    // Rows run depth first: a folder's children come directly under it, so src/lib and its file
    // stand before src/main.cpp, and README.md at depth 0 comes last.
    EXPECT_EQ(shown, (QStringList{u"src"_s, u"src/lib"_s, u"src/lib/util.h"_s, u"src/main.cpp"_s, u"README.md"_s}));
    EXPECT_EQ(depths, (QList<int>{0, 1, 2, 1, 0}));

    browser.toggle(u"src"_s);
    EXPECT_EQ(browser.rows().size(), 2);
    browser.toggle(u"src"_s);
    settleEvents();
    // Three listings in all: the root, src and src/lib, one each. Collapsing and expanding src
    // added none.
    EXPECT_EQ(sent(u"files"_s), 3) << "a folder listed once is shown again without asking";
    EXPECT_EQ(browser.rows().size(), 5) << "src/lib stayed expanded under it";
}

TEST_F(FileBrowserTest, AFailedListingKeepsTheOlderOneAndAnEmptyAnswerIsAnEmptyFolder)
{
    QCoro::waitFor(browser.loadRoot());
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        QString error;
    } cases[] = {
        {"with the Mac's words", {Wire::Event::failed(u"Permission denied"_s), Wire::Event::done()},
         u"Permission denied"_s},
        {"without words", {Wire::Event(K::failed), Wire::Event::done()}, FileBrowser::listingFailedText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run on the same browser, so the second also shows that a new failure replaces
        // the text of the one before.
        links.on(u"files"_s, c.answer);
        // loadFolder() asks even for a listing already held, unlike loadRoot(), which is why the
        // failure is reached at all. The empty path is the root.
        QCoro::waitFor(browser.loadFolder(QString()));
        EXPECT_EQ(browser.folderErrors().value(QString()), c.error);
        EXPECT_EQ(browser.children().value(QString()).size(), 2) << "the tree stays on screen";
        EXPECT_TRUE(browser.loadingFolders().isEmpty());
    }
    // This answer has no entries and names another folder. It must count as a listing of nothing
    // for src, and its own path must be ignored.
    Wire::Event bare(K::files);
    bare.path = u"elsewhere"_s;
    links.on(u"files"_s, QList<Wire::Event>{bare, Wire::Event::done()});
    QCoro::waitFor(browser.loadFolder(u"src"_s));
    EXPECT_TRUE(browser.children().contains(u"src"_s)) << "filed under the folder asked for";
    EXPECT_TRUE(browser.children().value(u"src"_s).isEmpty());
    EXPECT_FALSE(browser.children().contains(u"elsewhere"_s));
}

TEST_F(FileBrowserTest, OpeningStaysInsideTheProjectAndExpandsTheWayThere)
{
    // The path is cleaned before it is judged: "./src/../README.md" becomes "README.md" and
    // expands no folder, while "../other/secret.txt" leads out and is refused. The project folder
    // itself is refused too, as it is no file inside the project.
    const struct {
        QString given;
        std::optional<QString> opened; // none: refused
        QStringList expanded;
    } cases[] = {
        {u"src/lib/util.h"_s, u"src/lib/util.h"_s, {u"src"_s, u"src/lib"_s}},
        {u"/w/app/src/main.cpp"_s, u"src/main.cpp"_s, {u"src"_s}},
        {u"./src/../README.md"_s, u"README.md"_s, {}},
        {u"../other/secret.txt"_s, std::nullopt, {}},
        {u"/etc/passwd"_s, std::nullopt, {}},
        {u"/w/app"_s, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        // A new browser for each path, so the expanded folders and the open count come from this
        // one open.
        FileBrowser fresh(root, maker());
        const int reads = sent(u"file"_s);
        fresh.open(c.given, 3);
        settleEvents();
        // A refused open counts as an open as well, and keeps its line, so a view can follow the
        // count in both cases.
        EXPECT_EQ(fresh.openCount(), 1);
        EXPECT_EQ(fresh.line(), 3);
        // The expanded folders are held as a set, whose order is not defined, so they are sorted
        // before the comparison.
        QStringList expanded = fresh.expanded().values();
        expanded.sort();
        EXPECT_EQ(expanded, c.expanded);
        if (c.opened) {
            EXPECT_EQ(fresh.openPath(), c.opened);
            EXPECT_EQ(fresh.selection(), c.opened);
            ASSERT_TRUE(fresh.content().has_value());
            EXPECT_EQ(fresh.content()->text, QString(u"text of "_s + *c.opened));
            EXPECT_EQ(links.requests(u"file"_s).constLast().path, c.opened);
            for (const QString &folder : c.expanded)
                EXPECT_TRUE(fresh.children().contains(folder)) << "listed on the way: " << folder.toStdString();
        } else {
            // The refused path stays as it was given, not cleaned, and the error text quotes it in
            // the same form.
            EXPECT_EQ(fresh.openPath(), c.given);
            EXPECT_FALSE(fresh.content().has_value());
            EXPECT_EQ(fresh.contentError(), QString(c.given + u" is outside this project."_s));
            EXPECT_EQ(sent(u"file"_s), reads) << "nothing outside the project is asked for";
        }
    }
}

TEST_F(FileBrowserTest, TheNewestReadWinsAndAReloadShowsTheOldTextMeanwhile)
{
    // No events and a stream left open: the test itself decides when each read is answered, and in
    // which order.
    links.on(u"file"_s, ScriptedLinks::Script{{}, true});
    browser.open(u"a.txt"_s);
    browser.open(u"b.txt"_s);
    settleEvents();
    QList<EventStream *> streams = links.openStreams(u"file"_s);
    ASSERT_EQ(streams.size(), 2);
    // The newer read is answered first and the older one after it. If the last answer to arrive
    // won, the browser would show a.txt's text under b.txt's name.
    streams[1]->push(fileEvent(u"b.txt"_s, u"bee"_s));
    streams[1]->finish();
    streams[0]->push(fileEvent(u"a.txt"_s, u"ay"_s));
    streams[0]->finish();
    settleEvents();
    EXPECT_EQ(browser.openPath(), u"b.txt"_s);
    EXPECT_EQ(browser.content()->text, u"bee"_s) << "a late answer for an older open is dropped";
    EXPECT_FALSE(browser.loadingContent());

    browser.open(u"b.txt"_s);
    EXPECT_EQ(browser.openCount(), 3);
    EXPECT_TRUE(browser.loadingContent());
    EXPECT_EQ(browser.content()->text, u"bee"_s) << "the same file keeps its text until the new one comes";
    // The two earlier streams have finished, so the one still open belongs to the reload.
    streams = links.openStreams(u"file"_s);
    ASSERT_EQ(streams.size(), 1);
    // Closed with the read still under way: its answer must not bring the file back.
    browser.close();
    streams[0]->push(fileEvent(u"b.txt"_s, u"newer"_s));
    streams[0]->finish();
    settleEvents();
    EXPECT_FALSE(browser.openPath().has_value());
    EXPECT_FALSE(browser.content().has_value()) << "a read ending after the close changes nothing";
    EXPECT_EQ(browser.selection(), u"b.txt"_s) << "the selection stays";

    // An answer that ends without a file and without words still has to say something, so the
    // browser's own text takes its place. No old text may stay under the new path either.
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        QString error;
    } failures[] = {
        {"the Mac's words", {Wire::Event::failed(u"That's a folder."_s), Wire::Event::done()}, u"That's a folder."_s},
        {"no words", {Wire::Event::done()}, FileBrowser::readFailedText},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        links.on(u"file"_s, f.answer);
        browser.open(u"c.txt"_s);
        settleEvents();
        EXPECT_EQ(browser.contentError(), f.error);
        EXPECT_FALSE(browser.content().has_value());
    }
}

TEST_F(FileBrowserTest, ASaveCarriesTheVersionAndOnlyAForcedOneCarriesForce)
{
    // saved is what save() returns; conflict and error are two separate outcomes of a refusal. The
    // last case shows the fallback text, which uses the file's name and not its whole path:
    // "notes/plan.txt" gives "plan.txt".
    const struct {
        const char *name;
        bool force;
        QList<Wire::Event> answer;
        bool saved;
        bool conflict;
        std::optional<QString> error;
    } cases[] = {
        {"saved", false, {fileEvent(u"notes/plan.txt"_s, u"new"_s, u"v2"_s), Wire::Event::done()}, true, false, {}},
        {"a conflict", false, {conflictEvent(), Wire::Event::done()}, false, true, {}},
        {"forced", true, {fileEvent(u"notes/plan.txt"_s, u"new"_s, u"v2"_s), Wire::Event::done()}, true, false, {}},
        {"refused with words", false, {Wire::Event::failed(u"Disk full"_s), Wire::Event::done()}, false, false,
         u"Disk full"_s},
        {"refused without words", false, {Wire::Event::done()}, false, false, u"Couldn't save plan.txt."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new browser for each case, because a successful save ends editing and changes the
        // version the next case would start from.
        FileBrowser fresh(root, maker());
        fresh.open(u"notes/plan.txt"_s);
        settleEvents();
        fresh.startEditing();
        fresh.setDraft(u"new"_s);
        links.on(u"file.save"_s, c.answer);
        EXPECT_EQ(QCoro::waitFor(fresh.save(c.force)), c.saved);
        const Wire::Request sentSave = links.requests(u"file.save"_s).constLast();
        EXPECT_EQ(sentSave.path, u"notes/plan.txt"_s);
        EXPECT_EQ(sentSave.text, u"new"_s);
        // The version of the text as it was read, which lets the other side notice that the file
        // has changed since.
        EXPECT_EQ(sentSave.version, u"v1"_s);
        // An ordinary save leaves the field out altogether instead of sending false.
        EXPECT_EQ(sentSave.force, c.force ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(fresh.conflict(), c.conflict);
        EXPECT_EQ(fresh.saveError(), c.error);
        EXPECT_FALSE(fresh.saving());
        EXPECT_EQ(fresh.editing(), !c.saved) << "a refused save keeps what was typed";
        EXPECT_EQ(fresh.draft(), c.saved ? QString() : u"new"_s);
        // The new version comes from the answer. Keeping "v1" after a save would make the next one
        // look like a conflict.
        EXPECT_EQ(fresh.content()->version, c.saved ? u"v2"_s : u"v1"_s) << "a saved file carries its new version";
    }
}

// A saved file's git mark, and the dots of the folders above it, come with their listings: a
// save lists those folders again, so the tree shows "M" without a refresh.
TEST_F(FileBrowserTest, ASaveListsTheFoldersOnTheWayToTheFileAgain)
{
    bool saved = false;
    // One flag drives both scripts: the listings carry no status until the save handler has set
    // it. A mark in the tree can therefore come only from a listing asked for after the save.
    links.on(u"files"_s, [&saved](const Wire::Request &r) {
        const QString path = r.path.value_or(QString());
        const std::optional<QString> status = saved ? std::optional<QString>(u"modified"_s) : std::nullopt;
        QList<FileEntry> entries;
        if (path.isEmpty())
            entries = {FileEntry{u"src"_s, u"src"_s, true, {}, {}, status}, entry(u"README.md"_s)};
        else if (path == u"src")
            entries = {entry(u"src/lib"_s, true), FileEntry{u"src/main.cpp"_s, u"main.cpp"_s, false, {}, {}, status}};
        return ScriptedLinks::Script{{{listing(entries)}, {Wire::Event::done()}}};
    });
    links.on(u"file.save"_s, [&saved](const Wire::Request &) {
        saved = true;
        return ScriptedLinks::Script{{{fileEvent(u"src/main.cpp"_s, u"new"_s, u"v2"_s)}, {Wire::Event::done()}}};
    });
    QCoro::waitFor(browser.loadRoot());
    editing(u"src/main.cpp"_s, u"new"_s);
    // The count compares the optional path with an empty string, which matches a path that is
    // present and empty, not one left out. That is how the browser asks for the root.
    const int rootListings = int(std::ranges::count(links.requests(u"files"_s), QString(), &Wire::Request::path));
    ASSERT_TRUE(QCoro::waitFor(browser.save(false)));
    // save() has returned, but the new listings may still be on their way.
    settleEvents();
    // Gives nothing both for a row without a mark and for a path with no row, so the expectations
    // below also need src to be expanded. Opening the file did that.
    const auto statusOf = [this](const QString &path) -> std::optional<QString> {
        for (const FileBrowser::Row &row : browser.rows()) {
            if (row.entry.path == path)
                return row.entry.status;
        }
        return std::nullopt;
    };
    EXPECT_EQ(statusOf(u"src/main.cpp"_s), u"modified"_s);
    EXPECT_EQ(statusOf(u"src"_s), u"modified"_s);
    EXPECT_EQ(std::ranges::count(links.requests(u"files"_s), QString(), &Wire::Request::path), rootListings + 1);
    // src/lib is not on the way to src/main.cpp and was never expanded, so it must not be asked
    // for.
    EXPECT_EQ(std::ranges::count(links.requests(u"files"_s), u"src/lib"_s, &Wire::Request::path), 0)
        << "only the folders on the way, and only those held";
}

// The open file is followed on the Mac while it stays open: a change shows at once, or once
// editing ends (the draft stands on the text it started from); a delete is told and a file
// made again is shown again; another open or a close lets the old watch go.
TEST_F(FileBrowserTest, TheOpenFileFollowsTheMacUntilItIsClosed)
{
    // The watch sends nothing by itself and stays open; the events below are pushed into it by
    // hand.
    links.on(u"file.watch"_s, ScriptedLinks::Script{{}, true});
    QCoro::waitFor(browser.loadRoot());
    browser.open(u"README.md"_s);
    settleEvents();
    ASSERT_EQ(sent(u"file.watch"_s), 1);
    EXPECT_EQ(links.requests(u"file.watch"_s)[0].path, u"README.md"_s);
    EXPECT_EQ(links.requests(u"file.watch"_s)[0].version, u"v1"_s) << "the Mac tells a change made before it watched";
    // Also checks that exactly one watch is open at each push. A failed assertion here leaves only
    // the lambda, and the test goes on after it.
    const auto push = [this](const Wire::Event &event) {
        const QList<EventStream *> open = links.openStreams(u"file.watch"_s);
        ASSERT_EQ(open.size(), 1);
        open[0]->push(event);
        settleEvents();
    };
    // Taken after the first open, so the one extra root listing below is due to the pushed change.
    const int rootListings = int(std::ranges::count(links.requests(u"files"_s), QString(), &Wire::Request::path));

    push(fileEvent(u"README.md"_s, u"appended"_s, u"v2"_s));
    EXPECT_EQ(browser.content()->text, u"appended"_s);
    EXPECT_EQ(std::ranges::count(links.requests(u"files"_s), QString(), &Wire::Request::path), rootListings + 1)
        << "its git mark is listed again";

    browser.startEditing();
    browser.setDraft(u"mine"_s);
    // The shown version stays "v2" while "v3" waits. Taking over "v3" under the draft would let a
    // save overwrite the other change without a conflict.
    push(fileEvent(u"README.md"_s, u"theirs"_s, u"v3"_s));
    EXPECT_EQ(browser.content()->version, u"v2"_s) << "a save still meets the change as a conflict";
    EXPECT_EQ(browser.draft(), u"mine"_s);
    browser.discardEdits();
    EXPECT_EQ(browser.content()->text, u"theirs"_s) << "shown once the draft is gone";

    // Only the missing flag tells a deleted file from another failure; the words are not looked
    // at. The "Permission denied" pushed next has no flag and must leave the state alone.
    Wire::Event gone = Wire::Event::failed(u"README.md doesn't exist on this Mac any more."_s);
    gone.missing = true;
    push(Wire::Event::failed(u"Permission denied"_s));
    EXPECT_FALSE(browser.goneFromDisk()) << "only a missing file is gone";
    push(gone);
    EXPECT_TRUE(browser.goneFromDisk());
    EXPECT_EQ(browser.content()->text, u"theirs"_s) << "the last text stays on screen";
    // The same text and version as before the delete: the event must clear the gone state even
    // though the content is no different.
    push(fileEvent(u"README.md"_s, u"theirs"_s, u"v3"_s));
    EXPECT_FALSE(browser.goneFromDisk()) << "made again, even as it was";

    // Both later checks count from here: one cancelled watch for opening another file and one more
    // for the close.
    const int cancelled = links.cancelled();
    browser.open(u"src/main.cpp"_s);
    settleEvents();
    EXPECT_EQ(links.cancelled(), cancelled + 1);
    ASSERT_EQ(sent(u"file.watch"_s), 2);
    EXPECT_EQ(links.requests(u"file.watch"_s)[1].path, u"src/main.cpp"_s);
    // Arrives on the new file's watch but names the old file, so it must not replace what is
    // shown.
    push(fileEvent(u"README.md"_s, u"late"_s, u"v9"_s));
    EXPECT_EQ(browser.content()->path, u"src/main.cpp"_s);
    browser.refresh();
    settleEvents();
    EXPECT_EQ(sent(u"file.watch"_s), 2) << "a reload keeps the watch it has";
    browser.close();
    settleEvents();
    EXPECT_EQ(links.cancelled(), cancelled + 2);
    EXPECT_TRUE(links.openStreams(u"file.watch"_s).isEmpty());
}

// A watch the link lost (a failure this side made) is asked for again, with the version shown
// so a change made meanwhile comes at once, and on longer waits while it keeps failing; one the
// Mac refused, or one of a file no longer open, is not.
TEST_F(FileBrowserTest, AWatchTheLinkLostIsAskedForAgainAndARefusedOneIsNot)
{
    // Time moves only when the test advances it, so the waits are checked to the millisecond
    // without real delay. The timers are set before the open, which is what starts the watch.
    ManualTimers timers;
    browser.setTimers(timers);
    links.on(u"file.watch"_s, ScriptedLinks::Script{{}, true});
    browser.open(u"README.md"_s);
    settleEvents();
    ASSERT_EQ(sent(u"file.watch"_s), 1);
    // Sends one last event and ends the stream. The kind of that event decides what follows: a
    // localFailure is tried again, a plain failed is a refusal.
    const auto drop = [this](const Wire::Event &ending) {
        const QList<EventStream *> open = links.openStreams(u"file.watch"_s);
        ASSERT_EQ(open.size(), 1);
        open[0]->push(ending);
        open[0]->finish();
        settleEvents();
    };
    drop(Wire::Event::localFailure(u"The link to your Mac was lost."_s));
    // One millisecond short of the first wait nothing may be sent; the next millisecond sends the
    // request.
    timers.advance(FileBrowser::firstFollowRetry - std::chrono::milliseconds(1));
    settleEvents();
    EXPECT_EQ(sent(u"file.watch"_s), 1);
    timers.advance(std::chrono::milliseconds(1));
    settleEvents();
    ASSERT_EQ(sent(u"file.watch"_s), 2);
    EXPECT_EQ(links.requests(u"file.watch"_s)[1].version, u"v1"_s);

    drop(Wire::Event::localFailure(u"The link to your Mac was lost."_s));
    // After the second loss one first wait is too short and two are enough, so the second wait is
    // longer than the first and at most twice as long.
    timers.advance(FileBrowser::firstFollowRetry);
    settleEvents();
    EXPECT_EQ(sent(u"file.watch"_s), 2) << "the second wait is longer";
    timers.advance(FileBrowser::firstFollowRetry);
    settleEvents();
    ASSERT_EQ(sent(u"file.watch"_s), 3);

    drop(Wire::Event::failed(u"The Kestrel app on this Mac doesn't understand \"file.watch\"."_s));
    // The longest wait the browser uses, so a retry still planned would have run by now.
    timers.advance(FileBrowser::longestFollowRetry);
    settleEvents();
    EXPECT_EQ(sent(u"file.watch"_s), 3) << "a Mac that refused is not asked again";

    // The refusal ended only that watch: opening another file asks again.
    browser.open(u"src/main.cpp"_s);
    settleEvents();
    ASSERT_EQ(sent(u"file.watch"_s), 4);
    drop(Wire::Event::localFailure(u"The link to your Mac was lost."_s));
    // Closed while a retry is waiting, so the wait has to end without a request.
    browser.close();
    timers.advance(FileBrowser::longestFollowRetry);
    settleEvents();
    EXPECT_EQ(sent(u"file.watch"_s), 4) << "a closed file is not followed";
}

// The editor knows only line feeds: what goes back keeps the file's own line ends, its
// byte-order mark and its last line as it was, so only what was typed changes on disk.
TEST_F(FileBrowserTest, ASaveKeepsTheFilesLineEndsAndItsLastLine)
{
    // The typed text uses line feeds, and breaks added to a file take the file's own kind:
    // "a\\r\\nb" with "\\nc" typed after it is sent as "a\\r\\nb\\r\\nc". In the mixed case the
    // old lone line feed after b stays while the new break becomes CRLF. A file with no break at
    // all gets a line feed.
    const struct {
        const char *name;
        QString read;
        QString typedAtEnd; // with line feeds, as the editor has it
        QString sent;
    } cases[] = {
        {"CRLF, a line added", u"a\r\nb\r\n"_s, u"c"_s, u"a\r\nb\r\nc"_s},
        {"CRLF, a line break typed", u"a\r\nb"_s, u"\nc"_s, u"a\r\nb\r\nc"_s},
        {"CRLF with a mark and no last line break", u"\uFEFFa\r\nb"_s, u"!"_s, u"\uFEFFa\r\nb!"_s},
        {"old Mac CR", u"a\rb\r"_s, u"c\n"_s, u"a\rb\rc\r"_s},
        {"LF stays LF", u"a\nb"_s, u"\n"_s, u"a\nb\n"_s},
        {"mixed: the lines not touched keep theirs", u"a\r\nb\nc\r\n"_s, u"d\ne"_s, u"a\r\nb\nc\r\nd\r\ne"_s},
        {"a no-break space outside the edit", u"a\u00A0b\r\n"_s, u"c"_s, u"a\u00A0b\r\nc"_s},
        {"one line, no break", u"a"_s, u"\nb"_s, u"a\nb"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"file"_s, QList<Wire::Event>{fileEvent(u"notes.txt"_s, c.read), Wire::Event::done()});
        // What is sent is all that counts here, so any answer would do.
        links.on(u"file.save"_s, QList<Wire::Event>{conflictEvent(), Wire::Event::done()});
        FileBrowser fresh(root, maker());
        fresh.open(u"notes.txt"_s);
        settleEvents();
        fresh.startEditing();
        ASSERT_NE(fresh.draftDocument(), nullptr);
        EXPECT_FALSE(fresh.draftDocument()->toPlainText().contains(u'\r')) << "the editor shows no stray marks";
        // The no-break space case is there because toPlainText() turns U+00A0 into an ordinary
        // space: a save built from that text alone would change characters nobody touched.
        QTextCursor cursor(fresh.draftDocument().get());
        cursor.movePosition(QTextCursor::End);
        // A character typed and deleted leaves the document changed by its own account, so the
        // answer has to come from comparing the text and not from a modified flag.
        cursor.insertText(u"x"_s);
        cursor.deletePreviousChar();
        EXPECT_FALSE(fresh.hasUnsavedChanges()) << "typed back to the text as read";
        cursor.insertText(c.typedAtEnd);
        EXPECT_TRUE(fresh.hasUnsavedChanges());
        QCoro::waitFor(fresh.save(false));
        EXPECT_EQ(links.requests(u"file.save"_s).constLast().text, c.sent);
    }
}

TEST_F(FileBrowserTest, ASaveGoesOutOnlyWhileEditingAndOneAtATime)
{
    // The stream stays open without an answer, which keeps the first save under way for as long as
    // the test needs it.
    links.on(u"file.save"_s, ScriptedLinks::Script{{}, true});
    EXPECT_FALSE(QCoro::waitFor(browser.save(false))) << "nothing open";
    browser.open(u"README.md"_s);
    settleEvents();
    EXPECT_FALSE(QCoro::waitFor(browser.save(false))) << "not editing";
    browser.startEditing();
    EXPECT_FALSE(browser.hasUnsavedChanges());
    // The task runs at once up to its first wait, so saving() is already true and the request is
    // out before anything is awaited.
    auto first = browser.save(false);
    EXPECT_TRUE(browser.saving());
    EXPECT_FALSE(QCoro::waitFor(browser.save(false))) << "a second save while one runs";
    EXPECT_EQ(sent(u"file.save"_s), 1);
    EXPECT_EQ(links.requests(u"file.save"_s)[0].text, u"text of README.md"_s) << "an unchanged draft may be saved";
    // Ends without a file. The first save is then waited for, so that it is not left suspended
    // when the browser goes.
    links.openStreams(u"file.save"_s)[0]->finish();
    QCoro::waitFor(std::move(first));
}

TEST_F(FileBrowserTest, UnsavedEditsHoldNavigationBackUntilTheUserDecides)
{
    editing(u"src/main.cpp"_s, u"changed"_s);
    // The count must not move while the open is held back: a view that follows it would otherwise
    // switch to the new file too early.
    const int opens = browser.openCount();
    browser.open(u"README.md"_s, 4);
    EXPECT_EQ(browser.pendingDiscard(), (FileBrowser::PendingAction{FileBrowser::PendingAction::Kind::open, u"README.md"_s, 4}));
    EXPECT_EQ(browser.openCount(), opens);
    EXPECT_EQ(browser.openPath(), u"src/main.cpp"_s);
    browser.close();
    // There is one place for a held action, and close takes the place of the earlier open. They do
    // not queue up.
    EXPECT_EQ(browser.pendingDiscard()->kind, FileBrowser::PendingAction::Kind::close) << "the newer request wins";
    browser.cancelPending();
    EXPECT_FALSE(browser.pendingDiscard().has_value());
    EXPECT_EQ(browser.draft(), u"changed"_s);

    // Don't Save: the edits go and the held close happens.
    browser.close();
    // false means the edits are dropped without a save; the held close then goes through and
    // leaves nothing open.
    QCoro::waitFor(browser.resolvePending(false));
    EXPECT_FALSE(browser.openPath().has_value());
    EXPECT_FALSE(browser.editing());

    // Save, refused: the navigation is dropped and the edits stay.
    editing(u"src/main.cpp"_s, u"changed"_s);
    links.on(u"file.save"_s, QList<Wire::Event>{conflictEvent(), Wire::Event::done()});
    browser.open(u"README.md"_s);
    // The save is tried first and ends in a conflict, so going on to README.md would lose the
    // draft. The held open is dropped instead, and the user has to ask for it again.
    QCoro::waitFor(browser.resolvePending(true));
    EXPECT_EQ(browser.openPath(), u"src/main.cpp"_s);
    EXPECT_TRUE(browser.conflict());
    EXPECT_EQ(browser.draft(), u"changed"_s);
    EXPECT_FALSE(browser.pendingDiscard().has_value());

    // Save, accepted: the held open follows.
    links.on(u"file.save"_s, QList<Wire::Event>{fileEvent(u"src/main.cpp"_s, u"changed"_s, u"v2"_s), Wire::Event::done()});
    // Puts away the conflict left by the refused save before the next attempt, as a user would by
    // answering the prompt.
    browser.clearConflict();
    browser.open(u"README.md"_s);
    QCoro::waitFor(browser.resolvePending(true));
    settleEvents();
    EXPECT_EQ(browser.openPath(), u"README.md"_s);
    EXPECT_FALSE(browser.editing());

    // Editing without changes never holds anything back.
    browser.startEditing();
    // The draft equals the text as read, so there is nothing to lose: the open goes ahead and
    // editing ends with it.
    browser.open(u"src/main.cpp"_s);
    EXPECT_FALSE(browser.pendingDiscard().has_value());
    EXPECT_FALSE(browser.editing());
}

TEST_F(FileBrowserTest, TheIndexFeedsQuickOpenAndTheLinksAndAFailureKeepsIt)
{
    EXPECT_TRUE(browser.searchResults().isEmpty()) << "no index yet";
    // 100 paths that match "widget" and one that does not, so the first query has more matches
    // than it may return and the second has exactly one.
    QStringList paths;
    for (int i = 0; i < 100; ++i)
        paths.append(u"src/module%1/widget.cpp"_s.arg(i));
    paths.append(u"README.md"_s);
    Wire::Event index(K::filesIndex);
    index.paths = paths;
    index.truncated = true;
    links.on(u"files.index"_s, QList<Wire::Event>{index, Wire::Event::done()});
    QCoro::waitFor(browser.loadIndexIfNeeded());
    QCoro::waitFor(browser.loadIndexIfNeeded());
    EXPECT_EQ(sent(u"files.index"_s), 1) << "a held index is not asked again";
    EXPECT_EQ(browser.index(), paths);
    EXPECT_TRUE(browser.indexTruncated());
    EXPECT_FALSE(browser.indexing());
    ASSERT_NE(browser.links(), nullptr);
    EXPECT_EQ(browser.links()->root(), root);
    EXPECT_EQ(browser.links()->resolve(u"README.md:3"), (FileLinks::Target{u"README.md"_s, 3}));

    browser.setQuery(u"widget"_s);
    // All 100 widget paths match, and the result is cut at the limit.
    EXPECT_EQ(browser.searchResults().size(), FileBrowser::searchLimit);
    browser.setQuery(u"readme"_s);
    EXPECT_EQ(browser.searchResults(), QStringList{u"README.md"_s});

    // loadIndex() asks even though an index is held, which loadIndexIfNeeded() would not do. The
    // failed answer must not empty it.
    links.on(u"files.index"_s, QList<Wire::Event>{Wire::Event::failed(u"No git"_s), Wire::Event::done()});
    QCoro::waitFor(browser.loadIndex());
    EXPECT_EQ(browser.index(), paths) << "a failed reload keeps the index";
}

// A load asked for while another is under way (the pane's own, as it opens) waits for that one,
// links included, and asks nothing more of the Mac; loadIndexIfNeeded waits for the index.
TEST_F(FileBrowserTest, ALoadAskedForMeanwhileWaitsForTheOneUnderWay)
{
    Wire::Event index(K::filesIndex);
    index.paths = QStringList{u"README.md"_s, u"src/main.cpp"_s};
    // The answer comes a moment later, so the first load is still under way when the second comes.
    links.on(u"files.index"_s, ScriptedLinks::Script{{{index, std::chrono::milliseconds(50)}, {Wire::Event::done()}}});
    for (const bool ensure : {false, true}) {
        SCOPED_TRACE(ensure ? "loadIndexIfNeeded" : "loadIndex");
        // A new browser each round, since the first round would leave an index that makes the
        // second one's load unnecessary.
        FileBrowser fresh{root, maker()};
        const int before = sent(u"files.index"_s);
        // The task starts when it is called, so indexing() is true right away and the call below
        // finds a load under way.
        QCoro::Task<> first = fresh.loadIndex();
        ASSERT_TRUE(fresh.indexing());
        QCoro::waitFor(ensure ? fresh.loadIndexIfNeeded() : fresh.loadIndex());
        EXPECT_EQ(fresh.index(), index.paths);
        // Checked for loadIndex() only: loadIndexIfNeeded() promises the index, while the links
        // may still be in the making when it returns.
        if (!ensure) {
            EXPECT_FALSE(fresh.indexing());
            ASSERT_NE(fresh.links(), nullptr);
            EXPECT_EQ(fresh.links()->resolve(u"src/main.cpp:2"), (FileLinks::Target{u"src/main.cpp"_s, 2}));
        }
        // Waits for the first load too before the browser it works on goes out of scope at the end
        // of the round.
        QCoro::waitFor(std::move(first));
        EXPECT_EQ(sent(u"files.index"_s) - before, 1);
    }
}

TEST_F(FileBrowserTest, AnIndexRequestThatBringsNoIndexSaysWhyUntilAnIndexComes)
{
    Wire::Event index(K::filesIndex);
    index.paths = QStringList{u"README.md"_s};
    // The order matters, since all cases use one browser: the fourth brings an index and must
    // clear the error, and the fifth fails while that index is held.
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        std::optional<QString> error;
    } cases[] = {
        {"the Mac's reason", {Wire::Event::failed(u"No such project"_s), Wire::Event::done()}, u"No such project"_s},
        {"a failure without a reason", {ScriptedLinks::event(u"failed"_s), Wire::Event::done()},
         FileBrowser::indexFailedText},
        {"an answer with nothing in it", {Wire::Event::done()}, FileBrowser::indexFailedText},
        {"the index", {index, Wire::Event::done()}, std::nullopt},
        {"a failure after an index was held", {Wire::Event::failed(u"Busy"_s), Wire::Event::done()}, u"Busy"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        links.on(u"files.index"_s, c.answer);
        QCoro::waitFor(browser.loadIndex());
        EXPECT_EQ(browser.indexError(), c.error);
        EXPECT_FALSE(browser.indexing());
    }
    // The index from the fourth case is still there after the fifth failed, next to that failure's
    // text.
    EXPECT_EQ(browser.index(), QStringList{u"README.md"_s});
}

TEST_F(FileBrowserTest, ARefreshReadsEveryHeldListingButNeverOverADraft)
{
    QCoro::waitFor(browser.loadRoot());
    browser.toggle(u"src"_s);
    settleEvents();
    browser.toggle(u"src"_s); // collapsed, still held
    // README.md lies in the root, so this open brings no folder beyond the root and src into the
    // held listings.
    editing(u"README.md"_s, u"mine"_s);
    const int reads = sent(u"file"_s);
    const int listings = sent(u"files"_s);
    QCoro::waitFor(browser.refresh());
    // Two more listings: the root and src, which is collapsed but held. src/lib was never
    // expanded, so it is not asked for.
    EXPECT_EQ(sent(u"files"_s), listings + 2);
    EXPECT_EQ(sent(u"file"_s), reads) << "the draft is not read over";
    EXPECT_EQ(browser.draft(), u"mine"_s);
    // With the draft gone the refresh may read the open file again, which is the one extra read
    // below.
    browser.discardEdits();
    QCoro::waitFor(browser.refresh());
    settleEvents();
    EXPECT_EQ(sent(u"file"_s), reads + 1);
}

// The draft is a document the code view edits in place: whether it differs from the file is
// answered without copying it out, and typing is no change of everything else.
TEST_F(FileBrowserTest, UnsavedChangesFollowTheDraftAndTypingReportsOnlyTheDraft)
{
    browser.open(u"README.md"_s);
    settleEvents();
    browser.startEditing();
    ASSERT_NE(browser.draftDocument(), nullptr);
    QTextDocument &draft = *browser.draftDocument();
    EXPECT_EQ(draft.toPlainText(), u"text of README.md"_s);
    // The spies start after the file is open and editing has begun, so the signals of those steps
    // are not counted.
    QSignalSpy changes(&browser, &FileBrowser::changed);
    QSignalSpy typed(&browser, &FileBrowser::draftEdited);
    // The steps share this cursor and the document, and each starts from what the one before left.
    // They cannot be reordered or run alone.
    QTextCursor cursor(&draft);
    cursor.movePosition(QTextCursor::End);
    const struct {
        const char *name;
        std::function<void()> edit;
        bool unsaved;
    } steps[] = {
        {"untouched", [] {}, false},
        {"one character typed", [&] { cursor.insertText(u"!"_s); }, true},
        {"and deleted again by hand", [&] { cursor.deletePreviousChar(); }, false},
        {"a character replaced by another", [&] {
             // Selects the first character and types over it: "text" becomes "Text". The length is
             // the same as before, so comparing sizes would not find the change.
             cursor.movePosition(QTextCursor::Start);
             cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
             cursor.insertText(u"T"_s);
         }, true},
        {"a line break where a space was", [&] {
             // Position 4 is the space after the first word. The length stays the same here too,
             // and the break is stored as a block end, not as a character typed into the line.
             cursor.setPosition(4);
             cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
             cursor.insertText(u"\n"_s);
         }, true},
        {"everything undone", [&] { while (draft.isUndoAvailable()) draft.undo(); }, false},
        {"the whole text set to what was read", [&] { browser.setDraft(u"text of README.md"_s); }, false},
        {"the whole text set to something else", [&] { browser.setDraft(u"text of README.mD"_s); }, true},
        {"the file emptied", [&] { browser.setDraft(QString()); }, true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // Checked after every step, because the answer has to go back to false as soon as the text
        // matches the file again, however it got there.
        step.edit();
        EXPECT_EQ(browser.hasUnsavedChanges(), step.unsaved);
    }
    EXPECT_GT(typed.size(), 0);
    EXPECT_EQ(changes.size(), 0) << "typing changes nothing else the tab shows";
    // The draft ends with editing; a view still holding it keeps it alive on its own.
    const std::shared_ptr<QTextDocument> held = browser.draftDocument();
    browser.discardEdits();
    EXPECT_EQ(browser.draftDocument(), nullptr);
    // Taken after the discard, so whatever that itself reports is not counted against the write
    // that follows.
    const qsizetype reported = typed.size();
    held->setPlainText(u"late"_s);
    EXPECT_EQ(typed.size(), reported) << "a let-go draft reports nothing";
    EXPECT_FALSE(browser.hasUnsavedChanges());
}

class FilesPaneModelTest : public FileBrowserTest {
protected:
    // Only scripts the answer. The request is sent once a query or a load asks for the index.
    void indexed(QStringList paths)
    {
        Wire::Event index(K::filesIndex);
        index.paths = std::move(paths);
        links.on(u"files.index"_s, QList<Wire::Event>{index, Wire::Event::done()});
    }
};

TEST_F(FilesPaneModelTest, TheSearchKeysMoveWithinTheResultsAndReturnOpensTheHighlightedOne)
{
    FilesPaneModel model(browser, nullptr, nullptr);
    indexed({u"src/alpha.cpp"_s, u"src/alpine.cpp"_s, u"docs/alps.md"_s});
    // Returning false tells the caller that the key was not used, so the search field can handle
    // it itself.
    EXPECT_FALSE(model.moveHighlight(1)) << "an empty query leaves the keys to the field";
    EXPECT_EQ(model.searchShows(), FilesPaneModel::SearchShows::indexing) << "no index yet";
    model.setQuery(u"al"_s);
    settleEvents();
    EXPECT_EQ(sent(u"files.index"_s), 1) << "a query loads the index";
    ASSERT_EQ(model.results().size(), 3);
    // Moving up from the first result counts as handled but stays on 0. The three moves down then
    // go 1, 2, 2.
    EXPECT_TRUE(model.moveHighlight(-1));
    EXPECT_EQ(model.highlighted(), 0);
    model.moveHighlight(1);
    model.moveHighlight(1);
    model.moveHighlight(1);
    EXPECT_EQ(model.highlighted(), 2) << "clamped to the last result";
    // Copied before the submit, which clears the query and with it the results.
    const QString chosen = model.results()[2];
    EXPECT_TRUE(model.submit());
    settleEvents();
    EXPECT_EQ(browser.openPath(), chosen);
    EXPECT_TRUE(browser.query().isEmpty());
    EXPECT_TRUE(model.fileMode());

    model.setQuery(u"zzz"_s);
    EXPECT_EQ(model.searchShows(), FilesPaneModel::SearchShows::noMatch);
    EXPECT_EQ(model.noMatchText(), u"No files match \u201Czzz\u201D."_s);
    // A query without matches still takes the key, although submit() returns false for lack of a
    // result to open.
    EXPECT_TRUE(model.moveHighlight(1)) << "handled, with nothing to move to";
    EXPECT_FALSE(model.submit());
    model.escape();
    EXPECT_TRUE(browser.query().isEmpty());
}

// A search on screen shows why the index failed and asks again, more and more patiently, until
// the index comes; typing and a tab shown again ask at once.
TEST_F(FilesPaneModelTest, AFailedIndexIsShownAndAskedAgainUntilItComes)
{
    using std::chrono::milliseconds;
    // Declared before the state and the model so that it outlives both; a wait may still be
    // pending when they go.
    ManualTimers timers;
    WorkspaceState state(WorkspaceState::Options{&links, QByteArray(32, 'k'), &timers, nullptr, [] { return Date{5000.0}; }});
    bool macAnswers = false;
    // The flag is read at each request, so turning it on later changes the answer without a new
    // script.
    links.on(u"files.index"_s, [&macAnswers](const Wire::Request &) {
        if (!macAnswers)
            return ScriptedLinks::Script{{{Wire::Event::failed(u"The Mac didn't answer."_s)}, {Wire::Event::done()}}};
        Wire::Event index(K::filesIndex);
        index.paths = QStringList{u"src/alpha.cpp"_s};
        return ScriptedLinks::Script{{{index}, {Wire::Event::done()}}};
    });
    // Held by pointer so that the tab can be destroyed and made again further down while the
    // browser and its query stay.
    auto model = std::make_unique<FilesPaneModel>(browser, nullptr, &state);
    model->setQuery(u"al"_s);
    settleEvents();
    EXPECT_EQ(sent(u"files.index"_s), 1);
    EXPECT_EQ(model->searchShows(), FilesPaneModel::SearchShows::failed);
    EXPECT_EQ(model->searchNotice(), u"The Mac didn't answer."_s);

    // The wait doubles from 2 to 16 seconds and is then held at 30, where another doubling would
    // give 32. The second 30 shows that it stays there.
    for (const milliseconds wait : {milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000),
                                    milliseconds(30000), milliseconds(30000)}) {
        SCOPED_TRACE(wait.count());
        const int before = sent(u"files.index"_s);
        // One millisecond short of each wait nothing may go out; the last one brings exactly one
        // request. This pins the lengths exactly.
        timers.advanceSettling(wait - milliseconds(1));
        EXPECT_EQ(sent(u"files.index"_s), before) << "not before the wait is over";
        timers.advanceSettling(milliseconds(1));
        settleEvents();
        EXPECT_EQ(sent(u"files.index"_s), before + 1);
        EXPECT_EQ(model->searchShows(), FilesPaneModel::SearchShows::failed);
        EXPECT_EQ(timers.pendingCount(), 1) << "one wait at a time";
    }

    model->setQuery(u"alp"_s);
    settleEvents();
    const int typed = sent(u"files.index"_s);
    // One request for the first query, six for the waits and one for the changed query make 8.
    EXPECT_EQ(typed, 8) << "typing asks at once";
    model->setQuery(QString());
    // Twice the longest wait: a retry still planned after the query was emptied would have shown
    // by now.
    timers.advanceSettling(milliseconds(60000));
    EXPECT_EQ(sent(u"files.index"_s), typed) << "no search on screen, nothing asked";

    // The tab made again over a search that the browser kept.
    model.reset();
    // Set on the browser while no model exists, so the new model has to find the search by itself
    // when it is shown.
    browser.setQuery(u"al"_s);
    macAnswers = true;
    model = std::make_unique<FilesPaneModel>(browser, nullptr, &state);
    model->shown();
    settleEvents();
    EXPECT_EQ(sent(u"files.index"_s), typed + 1);
    EXPECT_EQ(model->searchShows(), FilesPaneModel::SearchShows::results);
    EXPECT_EQ(model->results(), QStringList{u"src/alpha.cpp"_s});
    EXPECT_FALSE(browser.indexError());
    timers.advanceSettling(milliseconds(60000));
    EXPECT_EQ(sent(u"files.index"_s), typed + 1) << "an index held is not asked again";
}

TEST_F(FilesPaneModelTest, TheHeaderSegmentsAndTheSourceSwitchFollowTheOpenFile)
{
    FilesPaneModel model(browser, nullptr, nullptr);
    // Nothing has been asked for yet: the model loads the root when it is shown, not when it is
    // built.
    EXPECT_EQ(model.treeShows(), FilesPaneModel::TreeShows::loading);
    model.shown();
    settleEvents();
    EXPECT_EQ(model.treeShows(), FilesPaneModel::TreeShows::rows);

    browser.open(u"docs/guide/intro.md"_s, 7);
    settleEvents();
    // A folder segment carries the path up to it, so the second one is "docs/guide". The last is
    // the file itself, marked true and without a path.
    EXPECT_EQ(model.segments(), (QList<FilesPaneModel::Segment>{{u"docs"_s, u"docs"_s, false},
                                                                {u"guide"_s, u"docs/guide"_s, false},
                                                                {u"intro.md"_s, {}, true}}));
    EXPECT_TRUE(model.showSource()) << "opened at a line: the source shows that line";
    EXPECT_TRUE(model.showsPreviewSwitch());
    browser.open(u"docs/guide/intro.md"_s);
    settleEvents();
    EXPECT_FALSE(model.showSource()) << "opened without a line: the preview";
    browser.startEditing();
    EXPECT_FALSE(model.showsPreviewSwitch()) << "not while editing";
    EXPECT_FALSE(model.canSave()) << "nothing changed yet";
    browser.setDraft(u"x"_s);
    EXPECT_TRUE(model.canSave());
    browser.discardEdits();

    // Clicking a folder leaves the file and selects that folder in the tree. The draft was
    // discarded just before, so nothing holds this back.
    model.clickSegment(model.segments()[1]);
    EXPECT_FALSE(model.fileMode());
    EXPECT_EQ(browser.selection(), u"docs/guide"_s);

    browser.open(u"main.cpp"_s);
    settleEvents();
    EXPECT_EQ(model.segments(), (QList<FilesPaneModel::Segment>{{u"main.cpp"_s, {}, true}}));
    // The switch depends on the kind of file: intro.md had it, main.cpp does not.
    EXPECT_FALSE(model.showsPreviewSwitch());
}

TEST_F(FilesPaneModelTest, EachPromptHasItsTextsAndItsAnswers)
{
    FilesPaneModel model(browser, nullptr, nullptr);
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::none);
    editing(u"notes/plan.txt"_s, u"mine"_s);

    links.on(u"file.save"_s, QList<Wire::Event>{conflictEvent(), Wire::Event::done()});
    // Waited for here because the prompt follows from the save's result.
    QCoro::waitFor(browser.save(false));
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::conflict);
    EXPECT_EQ(model.promptTitle(), u"plan.txt changed on the Mac"_s);
    EXPECT_EQ(model.promptMessage(), FilesPaneModel::conflictMessage);
    links.on(u"file.save"_s, QList<Wire::Event>{fileEvent(u"notes/plan.txt"_s, u"mine"_s, u"v2"_s), Wire::Event::done()});
    // The script was changed before this call, since overwrite() sends a second save at once, this
    // time with force set.
    model.overwrite();
    settleEvents();
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().force, true);
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::none);
    EXPECT_EQ(browser.content()->text, u"mine"_s);

    browser.startEditing();
    browser.setDraft(u"again"_s);
    links.on(u"file.save"_s, QList<Wire::Event>{conflictEvent(), Wire::Event::done()});
    QCoro::waitFor(browser.save(false));
    const int reads = sent(u"file"_s);
    // Drops the draft and reads the file again, so the text that caused the conflict is what the
    // user sees next.
    model.discardMyChanges();
    settleEvents();
    EXPECT_FALSE(browser.editing());
    EXPECT_EQ(sent(u"file"_s), reads + 1) << "the Mac's version is read again";

    editing(u"notes/plan.txt"_s, u"later"_s);
    links.on(u"file.save"_s, QList<Wire::Event>{Wire::Event::failed(u"Disk full"_s), Wire::Event::done()});
    QCoro::waitFor(browser.save(false));
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::saveFailed);
    EXPECT_EQ(model.promptTitle(), FilesPaneModel::saveFailedTitle);
    EXPECT_EQ(model.promptMessage(), u"Disk full"_s);
    // Puts away the failure only. The draft is still there, which is why going back now meets the
    // unsaved prompt.
    model.dismissSaveFailure();

    model.back();
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::unsaved);
    EXPECT_EQ(model.promptTitle(), u"Save changes to plan.txt?"_s);
    EXPECT_EQ(model.promptMessage(), FilesPaneModel::unsavedMessage);
    // Drops the edits and lets the held step back happen, which ends file mode.
    model.dontSave();
    settleEvents();
    EXPECT_FALSE(model.fileMode());
    // With no file open there is no name to show, so a general wording fills the texts that need
    // one.
    EXPECT_EQ(model.fileName(), u"This file"_s);
}

TEST_F(FilesPaneModelTest, OpenQuicklyLeavesTheFileAndFocusesTheSearch)
{
    WorkspaceState state(WorkspaceState::Options{&links, QByteArray(32, 'k'), nullptr, nullptr, [] { return Date{5000.0}; }});
    browser.open(u"README.md"_s);
    settleEvents();
    // Raised before the model exists, so no signal can reach it: shown() has to look at the flag
    // itself.
    state.setQuickOpenRequested(true);
    // The tab may be made by the very command that raised the flag.
    FilesPaneModel model(browser, nullptr, &state);
    int focused = 0;
    QObject::connect(&model, &FilesPaneModel::focusSearch, [&focused] { ++focused; });
    model.shown();
    // The request is taken back once it is served. Otherwise the flag would already be true and
    // raising it again would be no change.
    EXPECT_FALSE(state.quickOpenRequested());
    EXPECT_FALSE(model.fileMode());
    EXPECT_EQ(focused, 1);
    // With the model in place the flag works at once, without another shown().
    state.setQuickOpenRequested(true);
    EXPECT_EQ(focused, 2);
    EXPECT_TRUE(model.filesAreLocal());
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A file deleted on the Mac while it was edited: the save says it is missing, and the answer is
// to save it anew (a save that may make the file), from the prompt or from the note over a file
// only shown. A Mac that cannot follow files (it refuses the watch) leaves the file as read.
TEST_F(FilesPaneModelTest, AFileGoneFromTheMacIsOfferedToBeSavedAnew)
{
    FilesPaneModel model(browser, nullptr, nullptr);
    // The refusal must not mark the file as gone, so the notice stays empty until the save reports
    // it.
    links.on(u"file.watch"_s, QList<Wire::Event>{Wire::Event::failed(u"This Mac is older."_s), Wire::Event::done()});
    editing(u"notes/plan.txt"_s, u"mine"_s);
    EXPECT_EQ(model.goneNotice(), QString());
    // The same kind of event serves twice: as the answer to the save here and as the watch's first
    // event further down.
    Wire::Event missing = Wire::Event::failed(u"notes/plan.txt doesn't exist on this Mac any more."_s);
    missing.missing = true;
    links.on(u"file.save"_s, QList<Wire::Event>{missing, Wire::Event::done()});
    EXPECT_FALSE(QCoro::waitFor(browser.save(false)));
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::missing);
    EXPECT_EQ(model.promptTitle(), u"plan.txt was deleted on the Mac"_s);
    EXPECT_EQ(model.promptMessage(), FilesPaneModel::missingMessage);
    EXPECT_EQ(model.goneNotice(), u"plan.txt was deleted on the Mac."_s);
    EXPECT_TRUE(browser.editing()) << "nothing typed is lost";
    // Closes the prompt only. Nothing has been sent with create yet, as the next check shows: the
    // ordinary save left the field out.
    model.keepEditing();
    EXPECT_EQ(model.prompt(), FilesPaneModel::Prompt::none);
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().create, std::nullopt);

    links.on(u"file.save"_s, QList<Wire::Event>{fileEvent(u"notes/plan.txt"_s, u"mine"_s, u"v2"_s), Wire::Event::done()});
    // Sends the draft with create set, which allows the save to make the file. The accepted answer
    // ends editing and clears the gone state together with its notice.
    model.saveAnew();
    settleEvents();
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().create, true);
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().text, u"mine"_s);
    EXPECT_FALSE(browser.editing());
    EXPECT_FALSE(browser.goneFromDisk());
    EXPECT_EQ(model.goneNotice(), QString());

    // Only shown, not edited: the note's Save Anew writes the text as shown.
    links.on(u"file.watch"_s, ScriptedLinks::Script{{{missing}}, true});
    // The watch now reports the file missing as soon as it is opened, so the notice appears
    // without any edit or save.
    browser.open(u"notes/todo.txt"_s);
    settleEvents();
    EXPECT_FALSE(browser.editing());
    EXPECT_EQ(model.goneNotice(), u"todo.txt was deleted on the Mac."_s);
    links.on(u"file.save"_s, QList<Wire::Event>{fileEvent(u"notes/todo.txt"_s, u"text of notes/todo.txt"_s, u"v2"_s),
                                               Wire::Event::done()});
    // There is no draft this time, so the text sent is the content on screen, read before the file
    // was reported gone.
    model.saveAnew();
    settleEvents();
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().path, u"notes/todo.txt"_s);
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().text, u"text of notes/todo.txt"_s);
    EXPECT_EQ(links.requests(u"file.save"_s).constLast().create, true);
    EXPECT_FALSE(browser.goneFromDisk());
}

TEST(FileRowStatusTest, EachStatusWordHasItsLetterAndColourAndOthersHaveNone)
{
    // The words are matched exactly: "Added" with a capital gets no letter and the faint colour,
    // just like an unknown word or no status at all.
    const struct {
        std::optional<QString> status;
        std::optional<QChar> badge;
        AdaptiveColor colour;
    } cases[] = {
        {u"added"_s, u'A', DesignColors::success},       {u"untracked"_s, u'U', DesignColors::success},
        {u"deleted"_s, u'D', DesignColors::danger},      {u"conflicted"_s, u'!', DesignColors::danger},
        {u"renamed"_s, u'R', DesignColors::warning},     {u"modified"_s, u'M', DesignColors::warning},
        {u"Added"_s, std::nullopt, DesignColors::textFaint}, {u"ignored"_s, std::nullopt, DesignColors::textFaint},
        {std::nullopt, std::nullopt, DesignColors::textFaint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status.value_or(u"(none)"_s).toStdString());
        EXPECT_EQ(FilesPaneModel::badge(c.status), c.badge);
        EXPECT_EQ(StatusColors::ofEntry(c.status), c.colour);
    }
}

// The Changes tab lists only changes: a modified file is not singled out in the warning colour.
TEST(FileRowStatusTest, ChangedFilesAreColouredOnlyWhenAddedOrDeleted)
{
    // The same word gets different colours in the two places: modified is a warning in the file
    // tree but muted here, where every row is a change and the colour would say nothing.
    const std::pair<ChangesModel::Status, AdaptiveColor> cases[] = {
        {ChangesModel::Status::added, DesignColors::success},
        {ChangesModel::Status::deleted, DesignColors::danger},
        {ChangesModel::Status::modified, DesignColors::textMuted},
    };
    for (const auto &[status, colour] : cases) {
        // Cast to a number because a scoped enum cannot be streamed into the trace by itself.
        SCOPED_TRACE(int(status));
        EXPECT_EQ(StatusColors::ofChange(status), colour);
    }
}

} // namespace
} // namespace kestrel::test
