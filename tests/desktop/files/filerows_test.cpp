// The Files tab's list model over a scripted browser: each change of the browser reaches the
// view as the rows that came, went or changed, never as a rebuild, and the rows always read as
// the browser's tree.
#include "desktop/files/filerowdelegate.h"
#include "desktop/files/filerowsmodel.h"
#include "desktop/files/filespane.h"
#include "desktop/style/designcolors.h"
#include "desktop/state/filebrowser.h"
#include "desktop/style/motion.h"
#include "desktop/style/icons.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QLabel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QUrl>
#include <QListView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using K = Wire::EventKind;

FileEntry entry(const QString &path, bool directory = false, std::optional<QString> status = {})
{
    return FileEntry{path, path.section(u'/', -1), directory, {}, {}, std::move(status)};
}

// A root of a folder "big" with 500 files, a folder "src" with two, and a README; what "src"
// lists can be changed between refreshes.
class FileRowsTest : public ::testing::Test {
protected:
    FileRowsTest()
    {
        links.on(u"files"_s, [this](const Wire::Request &r) {
            const QString path = r.path.value_or(QString());
            QList<FileEntry> entries;
            if (path.isEmpty()) {
                entries = {entry(u"big"_s, true), entry(u"src"_s, true), entry(u"README.md"_s)};
            } else if (path == u"big") {
                for (int i = 0; i < 500; ++i)
                    entries.append(entry(u"big/f%1.c"_s.arg(i, 3, 10, QChar(u'0'))));
            } else if (path == u"src") {
                entries = srcListing;
            }
            Wire::Event e(K::files);
            e.entries = entries;
            return ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
        });
        QCoro::waitFor(browser.loadRoot());
        model.showTree();
    }

    QStringList shownPaths() const
    {
        QStringList paths;
        for (int i = 0; i < model.rowCount(); ++i)
            paths.append(model.index(i).data(FileRowsModel::PathRole).toString());
        return paths;
    }
    QStringList browserPaths() const
    {
        QStringList paths;
        for (const FileBrowser::Row &row : browser.rows())
            paths.append(row.entry.path);
        return paths;
    }

    QList<FileEntry> srcListing{entry(u"src/a.cpp"_s), entry(u"src/b.cpp"_s)};
    ScriptedLinks links;
    FileBrowser browser{u"/w/app"_s, links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    FileRowsModel model{browser};
};

// What each change sent to the view, in rows.
struct Sent {
    int resets = 0;
    QList<std::pair<int, int>> inserted;
    QList<std::pair<int, int>> removed;
    QList<std::pair<int, int>> changed;
    bool operator==(const Sent &) const = default;
};

class Recorder {
public:
    explicit Recorder(FileRowsModel &model)
    {
        QObject::connect(&model, &QAbstractItemModel::modelReset, &m_context, [this] { ++sent.resets; });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &m_context,
                         [this](const QModelIndex &, int first, int last) { sent.inserted.append({first, last}); });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &m_context,
                         [this](const QModelIndex &, int first, int last) { sent.removed.append({first, last}); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &m_context,
                         [this](const QModelIndex &from, const QModelIndex &to) {
                             sent.changed.append({from.row(), to.row()});
                         });
    }
    Sent take() { return std::exchange(sent, Sent{}); }
    Sent sent;

private:
    QObject m_context;
};

TEST_F(FileRowsTest, EachChangeSendsOnlyTheRowsItTouches)
{
    ASSERT_EQ(shownPaths(), browserPaths());
    Recorder record(model);
    // big (0), its 500 files once open (1–500), src (501), README (502), and src's files at 502
    // once it opens.
    const struct {
        const char *name;
        std::function<void()> change;
        Sent sent;
    } steps[] = {
        {"a folder opens: its entries come after it, and its chevron turns",
         [&] { browser.toggle(u"big"_s); settleEvents(); }, {0, {{1, 500}}, {}, {{0, 0}}}},
        {"a row chosen: nothing but that row", [&] { browser.setSelection(u"big/f010.c"_s); }, {0, {}, {}, {{11, 11}}}},
        {"another row chosen: the old and the new",
         [&] { browser.setSelection(u"README.md"_s); }, {0, {}, {}, {{11, 11}, {502, 502}}}},
        {"the same again: nothing", [&] { browser.setSelection(u"README.md"_s); }, {}},
        {"a second folder opens below the first", [&] { browser.toggle(u"src"_s); settleEvents(); },
         {0, {{502, 503}}, {}, {{501, 501}}}},
        {"a refresh that finds the same listings: nothing", [&] { QCoro::waitFor(browser.refresh()); }, {}},
        {"a listing that gained a file and changed one's status",
         [&] {
             srcListing = {entry(u"src/a.cpp"_s, false, u"modified"_s), entry(u"src/a2.cpp"_s), entry(u"src/b.cpp"_s)};
             QCoro::waitFor(browser.refresh());
         },
         {0, {{503, 503}}, {}, {{502, 502}}}},
        {"the first folder closes", [&] { browser.toggle(u"big"_s); }, {0, {}, {{1, 500}}, {{0, 0}}}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        model.showTree();
        const Sent sent = record.take();
        EXPECT_EQ(sent.resets, step.sent.resets);
        EXPECT_EQ(sent.inserted, step.sent.inserted);
        EXPECT_EQ(sent.removed, step.sent.removed);
        // Every row said to change, and only those: the order of the repaints does not matter.
        QList<std::pair<int, int>> changed = sent.changed, expected = step.sent.changed;
        std::sort(changed.begin(), changed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(changed, expected);
        EXPECT_EQ(shownPaths(), browserPaths());
    }
    const int src = model.rowOf(u"src/a.cpp"_s);
    ASSERT_GE(src, 0);
    EXPECT_EQ(model.index(src).data(FileRowsModel::StatusRole).toString(), u"modified"_s);
    EXPECT_TRUE(model.index(model.rowOf(u"README.md"_s)).data(FileRowsModel::MarkedRole).toBool());
    EXPECT_FALSE(model.index(model.rowOf(u"big"_s)).data(FileRowsModel::ExpandedRole).toBool());
}

TEST_F(FileRowsTest, ResultsReplaceTheTreeAndTheHighlightMovesTwoRows)
{
    Recorder record(model);
    const QStringList results{u"src/a.cpp"_s, u"README.md"_s, u"big/f001.c"_s};
    model.showResults(results, 0);
    EXPECT_EQ(record.take().resets, 1);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0).data(Qt::DisplayRole).toString(), u"a.cpp"_s);
    EXPECT_EQ(model.index(0).data(FileRowsModel::FolderPartRole).toString(), u"src"_s);
    EXPECT_EQ(model.index(1).data(FileRowsModel::FolderPartRole).toString(), QString());
    EXPECT_TRUE(model.index(0).data(FileRowsModel::MarkedRole).toBool());
    model.showResults(results, 2);
    Sent sent = record.take();
    EXPECT_EQ(sent.resets, 0);
    EXPECT_EQ(sent.changed, (QList<std::pair<int, int>>{{0, 0}, {2, 2}}));
    EXPECT_TRUE(model.index(2).data(FileRowsModel::MarkedRole).toBool());
    EXPECT_EQ(model.treeRow(0), nullptr) << "a result is no tree row";
    // Back to the tree: as the browser has it.
    model.showTree();
    EXPECT_EQ(record.take().resets, 1);
    EXPECT_EQ(shownPaths(), browserPaths());
}

TEST(FileRowSymbolTest, EachExtensionHasItsSymbolAndEverySymbolADrawing)
{
    const struct {
        const char *path;
        const char *symbol;
    } cases[] = {
        {"photo.png", "photo"},
        {"docs/PHOTO.PNG", "photo"},
        {"a.Jpeg", "photo"},
        {"icon.icns", "photo"},
        {"song.flac", "waveform"},
        {"clip.m4v", "film"},
        {"paper.pdf", "doc.richtext"},
        {"README.md", "doc.text"},
        {"notes.txt", "doc.text"},
        {"package.json", "doc.badge.gearshape"},
        {"Cargo.lock", "doc.badge.gearshape"},
        {"index.HTML", "globe"},
        {"logo.svg", "globe"},
        {"release.tgz", "archivebox"},
        {"Makefile", "doc"},
        {"src/main.cpp", "chevron.left.forwardslash.chevron.right"},
        {"build.rs", "chevron.left.forwardslash.chevron.right"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString symbol = FileBrowser::symbol(QString::fromLatin1(c.path));
        EXPECT_EQ(symbol, QString::fromLatin1(c.symbol));
        EXPECT_FALSE(Icons::tinted(symbol, Qt::black, 16).isNull()) << "a drawing to fall back on";
    }
    for (const char *folder : {"folder", "folder.fill", "chevron.right"}) {
        SCOPED_TRACE(folder);
        EXPECT_FALSE(Icons::tinted(QString::fromLatin1(folder), Qt::black, 16).isNull());
    }
}

// The list on screen draws only the rows in sight, and a row chosen elsewhere scrolls into it.
TEST_F(FileRowsTest, TheTabShowsTheTreeInOneHeightAndScrollsToAChosenRow)
{
    FilesPane pane(browser, nullptr, nullptr);
    pane.resize(320, 400);
    pane.show();
    settleEvents();
    browser.toggle(u"big"_s);
    settleEvents();
    QListView *list = pane.list();
    ASSERT_EQ(list->model()->rowCount(), 503);
    const int height = list->sizeHintForRow(0);
    EXPECT_GT(height, 10);
    EXPECT_EQ(list->sizeHintForRow(300), height);
    browser.setSelection(u"big/f450.c"_s);
    settleEvents();
    const QRect shown = list->visualRect(list->model()->index(451, 0));
    EXPECT_TRUE(list->viewport()->rect().intersects(shown)) << "the chosen row was brought into sight";
}

// A folder whose listing is on its way shows a spinner that turns, and the list stops being
// redrawn for it once the listing has come.
TEST_F(FileRowsTest, ALoadingFolderShowsATurningSpinnerUntilItsListingCame)
{
    const bool was = Motion::reduced();
    Motion::setReduced(false);
    const auto restore = qScopeGuard([was] { Motion::setReduced(was); });
    FilesPane pane(browser, nullptr, nullptr);
    double now = 0;
    pane.setClock([&now] { return now; });
    pane.resize(320, 400);
    pane.show();
    settleEvents();
    EXPECT_FALSE(pane.turnsSpinners());

    links.on(u"files"_s, ScriptedLinks::Script{{}, true});
    browser.toggle(u"src"_s);
    settleEvents();
    ASSERT_TRUE(browser.loadingFolders().contains(u"src"_s));
    EXPECT_TRUE(pane.turnsSpinners());
    QListView *list = pane.list();
    const QRect src = list->visualRect(list->model()->index(1, 0));
    ASSERT_EQ(list->model()->index(1, 0).data(FileRowsModel::PathRole).toString(), u"src"_s);
    const auto frameAt = [&](double seconds) {
        now = seconds;
        return list->viewport()->grab(src).toImage();
    };
    const QImage first = frameAt(0);
    EXPECT_NE(frameAt(0.25), first) << "the mark turns";
    EXPECT_EQ(frameAt(1.0), first) << "one turn a second";

    QList<EventStream *> open = links.openStreams(u"files"_s);
    ASSERT_EQ(open.size(), 1);
    Wire::Event listing(K::files);
    listing.entries = srcListing;
    open[0]->push(listing);
    open[0]->finish();
    settleEvents();
    EXPECT_TRUE(browser.loadingFolders().isEmpty());
    EXPECT_FALSE(pane.turnsSpinners());
    EXPECT_EQ(frameAt(0.25), frameAt(0.5)) << "nothing turns once the listing came";
}

// Before the root's listing and before the search's index there is nothing to list: a small
// spinner stands centred in the area instead of an empty list, with "Indexing files…" for a search.
TEST(FilesPaneBusy, ASpinnerStandsInTheAreaUntilTheRootIsListedAndWhileTheIndexIsBuilt)
{
    ScriptedLinks links;
    links.on(u"files"_s, ScriptedLinks::Script{{}, true});
    links.on(u"files.index"_s, ScriptedLinks::Script{{}, true});
    FileBrowser browser{u"/w/app"_s, links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    FilesPane pane(browser, nullptr, nullptr);
    pane.resize(320, 400);
    pane.show();
    auto root = browser.loadRoot();
    settleEvents();
    EXPECT_TRUE(pane.busyMark()->isVisible());
    EXPECT_FALSE(pane.list()->isVisible());
    const auto indexing = [&pane] {
        for (const QLabel *label : pane.busyMark()->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text() == FilesPaneModel::indexingText)
                return true;
        }
        return false;
    };
    EXPECT_FALSE(indexing()) << "listing the folder is no search";

    QList<EventStream *> open = links.openStreams(u"files"_s);
    ASSERT_EQ(open.size(), 1);
    Wire::Event listing(K::files);
    listing.entries = QList<FileEntry>{entry(u"README.md"_s)};
    open[0]->push(listing);
    open[0]->finish();
    settleEvents();
    EXPECT_FALSE(pane.busyMark()->isVisible());
    EXPECT_TRUE(pane.list()->isVisible());

    pane.model().setQuery(u"read"_s);
    auto index = browser.loadIndexIfNeeded();
    settleEvents();
    EXPECT_TRUE(pane.busyMark()->isVisible());
    EXPECT_TRUE(indexing());
    EXPECT_FALSE(pane.list()->isVisible());
}

// A file being read shows a small spinner centred in the area under the header, not an empty
// notice; then the file, or the reason it could not be read. A hairline runs under the header
// across the tab.
TEST(FilesPaneBusy, AFileBeingReadShowsASpinnerUnderTheHeadersHairline)
{
    ScriptedLinks links;
    links.on(u"file"_s, ScriptedLinks::Script{{}, true});
    FileBrowser browser{u"/w/app"_s, links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    FilesPane pane(browser, nullptr, nullptr);
    pane.resize(320, 400);
    pane.show();
    browser.open(u"docs/notes.txt"_s);
    settleEvents();
    QWidget *busy = pane.fileBusyMark();
    ASSERT_TRUE(busy->isVisible());
    QWidget *spinner = busy->findChild<QWidget *>(u"fileSpinner"_s);
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    const QPoint centre = spinner->mapTo(busy, spinner->rect().center());
    EXPECT_NEAR(centre.x(), busy->width() / 2, 2);
    EXPECT_NEAR(centre.y(), busy->height() / 2, 2);
    QWidget *divider = pane.headerDivider();
    EXPECT_TRUE(divider->isVisible());
    EXPECT_EQ(divider->height(), 1);
    EXPECT_EQ(divider->width(), pane.width());
    EXPECT_EQ(divider->palette().color(QPalette::Window), DesignColors::hairline.resolve(false));

    QList<EventStream *> open = links.openStreams(u"file"_s);
    ASSERT_EQ(open.size(), 1);
    Wire::Event file(K::file);
    file.file = FileContent{u"docs/notes.txt"_s, 3, u"hi\n"_s, {}, {}, {}};
    open[0]->push(file);
    open[0]->finish();
    settleEvents();
    EXPECT_FALSE(busy->isVisible());
    EXPECT_TRUE(divider->isVisible());
}

// The header names the file from the first frame it is shown in, when a file opens from the tree
// and when another replaces it: its folders and name are on screen as soon as the pane says
// which file is open, not a turn of the event loop later.
TEST(FilesPaneHeader, TheOpenFilesNameShowsFromTheFirstFrame)
{
    ScriptedLinks links;
    links.on(u"file"_s, ScriptedLinks::Script{{}, true});
    FileBrowser browser{u"/w/app"_s, links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    FilesPane pane(browser, nullptr, nullptr);
    pane.resize(420, 400);
    pane.show();
    settleEvents();
    const auto shown = [&pane](const QString &text) {
        for (const QWidget *w : pane.findChildren<QWidget *>()) {
            const auto *label = qobject_cast<const QLabel *>(w);
            const auto *button = qobject_cast<const QToolButton *>(w);
            if (((label && label->text() == text) || (button && button->text() == text)) && w->isVisible())
                return true;
        }
        return false;
    };
    for (const QString &path : {u"docs/notes.txt"_s, u"src/main.cpp"_s}) {
        SCOPED_TRACE(path.toStdString());
        browser.open(path);
        // Only what the open itself did: nothing has had a turn of the loop yet.
        EXPECT_TRUE(shown(path.section(u'/', -1))) << "the name is missing";
        EXPECT_TRUE(shown(path.section(u'/', 0, 0))) << "the folder is missing";
        settleEvents();
    }
}

// "Open with Default App" and "Reveal in File Manager" hand the path to the system's launcher;
// when none takes it (no xdg-open, nothing set for the kind), the window says so.
TEST(FilesPaneLaunch, ALauncherThatTakesNothingIsToldInTheWindow)
{
    ScriptedLinks links;
    FileBrowser browser{u"/w/app"_s, links.maker(LinkTarget::local(QByteArray(32, 'k')))};
    FilesPane pane(browser, nullptr, nullptr);
    pane.show();
    QList<QUrl> asked;
    bool takes = true;
    pane.model().setOpener([&](const QUrl &url) {
        asked.append(url);
        return takes;
    });
    const struct {
        const char *name;
        void (FilesPaneModel::*action)(const QString &);
        QString url;
        QString title;
        QString message;
    } cases[] = {
        {"open", &FilesPaneModel::openWithDefaultApp, u"file:///w/app/docs/plan.odt"_s, u"Couldn't open plan.odt"_s,
         FilesPaneModel::openFailedMessage},
        {"reveal", &FilesPaneModel::revealInFileManager, u"file:///w/app/docs"_s, u"Couldn't show plan.odt"_s,
         FilesPaneModel::revealFailedMessage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        takes = true;
        (pane.model().*c.action)(u"docs/plan.odt"_s);
        settleEvents();
        EXPECT_EQ(asked, QList<QUrl>{QUrl(c.url)});
        EXPECT_EQ(pane.prompt(), nullptr) << "a launcher that took it needs no word";

        takes = false;
        (pane.model().*c.action)(u"docs/plan.odt"_s);
        settleEvents();
        QMessageBox *box = pane.prompt();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_EQ(box->informativeText(), c.message);
        ASSERT_EQ(box->buttons().size(), 1);
        box->buttons().first()->click();
        settleEvents();
        EXPECT_EQ(pane.prompt(), nullptr);
        EXPECT_EQ(pane.model().prompt(), FilesPaneModel::Prompt::none);
    }
}

} // namespace
} // namespace kestrel::test
