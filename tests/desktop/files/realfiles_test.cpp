// The Files and Changes tabs against the real thing: a link in a real agent answer opens the
// file at its line, an edit is saved through this machine's server, a save after the file
// changed on disk meets the conflict prompt with the draft kept, and a real turn that edits a
// file shows in the Changes tab and in the viewer.
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/files/changespane.h"
#include "desktop/files/codeview.h"
#include "desktop/files/filespane.h"
#include "desktop/files/fileviewer.h"
#include "desktop/files/inspectorpane.h"
#include "desktop/files/splitdiffview.h"
#include "support/conversationfixture.h"
#include "support/modelstub.h"
#include "support/projectfolder.h"
#include "support/realopencodeloopback.h"

#include <QDir>
#include <QLabel>
#include <QTextDocument>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(path.section(u'/', 0, -2));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Eighty numbered lines of C++, so that line 40 lies below the first screen.
QByteArray numberedSource()
{
    QByteArray text = "int main()\n{\n";
    for (int i = 3; i <= 80; ++i)
        text += "    int line" + QByteArray::number(i) + " = " + QByteArray::number(i) + ";\n";
    return text;
}

QPushButton *promptButton(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text)
            return qobject_cast<QPushButton *>(button);
    }
    return nullptr;
}

class RealOpenCodeFiles : public RealOpenCodeLoopback {
protected:
    // Lets a turn through its one approval, when the agent asks for one.
    static void finish(TurnController &turn)
    {
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.permission().has_value() || !turn.running(); },
                                                  answerTimeout));
        if (turn.permission())
            QCoro::waitFor(turn.replyPermission(PermissionAnswer{u"once"_s, std::nullopt, std::nullopt}, turn.permission()->id));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
        EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();
    }
    // Waits until the inspector's folder has its file index (the Changes tab's request makes the
    // folder one of OpenCode's projects); false when it never came.
    static bool indexed(FileBrowser &browser)
    {
        FakeOpenCodeServer::waitUntil(
            [&] {
                QCoro::waitFor(browser.loadIndex());
                return browser.index().has_value();
            },
            answerTimeout);
        return browser.index().has_value();
    }
};

TEST_F(RealOpenCodeFiles, ALinkInAnAnswerOpensItsLineAndEditsSaveOrMeetTheChangeOnDisk)
{
    const QString project = heldProject(u"files"_s);
    const QString source = project + u"/src/main.cpp"_s;
    ASSERT_TRUE(writeFile(source, numberedSource()));
    ASSERT_TRUE(makeRepository(project));

    // Wired as the session pane wires them: file links in the transcript open in the inspector,
    // and the transcript links what the project's index holds.
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    ConversationView view(turn);
    view.resize(700, 700);
    view.show();
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(500, 700);
    inspector.show();
    QObject::connect(&view, &ConversationView::openFile, &inspector, &InspectorPane::openFile);
    FileBrowser &browser = inspector.fileBrowser();
    // OpenCode lists a new project only once it has served a request in it, which the pane's own
    // requests start: until then the server rightly refuses the folder as none of its projects.
    FakeOpenCodeServer::waitUntil(
        [&] {
            QCoro::waitFor(browser.loadIndex());
            return browser.links() != nullptr;
        },
        answerTimeout);
    ASSERT_TRUE(browser.links()) << "the index of the real project arrived: "
                                 << browser.indexError().value_or(u"no error"_s).toStdString();
    view.transcript().setFileLinks(browser.links());

    turn.send(ModelStub::say(u"src/main.cpp:40 holds the line to change."_s));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
    ASSERT_FALSE(turn.error().has_value()) << turn.error()->toStdString();
    ASSERT_EQ(turn.rows().constLast().text, u"src/main.cpp:40 holds the line to change."_s);
    settleEvents();

    // A reader clicks down the answer's left edge until the link takes them to the file.
    TranscriptView &transcript = view.transcript();
    transcript.repaint();
    QSignalSpy opened(&view, &ConversationView::openFile);
    const int left = transcript.column().left;
    for (int y = 0; y < transcript.viewport()->height() && opened.isEmpty(); y += 3)
        QTest::mouseClick(transcript.viewport(), Qt::LeftButton, {}, QPoint(left + 6, y));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.constFirst().constFirst().value<FileLinks::Target>(), (FileLinks::Target{u"src/main.cpp"_s, 40}));

    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.content().has_value(); }, answerTimeout))
        << browser.contentError().value_or(u"no error"_s).toStdString();
    settleEvents();
    EXPECT_EQ(inspector.model().tab(), InspectorTab::files);
    FilesPane *files = inspector.filesPane();
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->viewer()->presentation(), FileViewerModel::Presentation::code);
    CodeView *code = files->code();
    ASSERT_TRUE(code->isVisibleTo(&inspector));
    EXPECT_EQ(code->toPlainText().toUtf8(), numberedSource());
    EXPECT_EQ(code->textCursor().blockNumber(), 39);
    EXPECT_EQ(code->textCursor().selectedText(), u"    int line40 = 40;"_s);
    const QRect shown = code->viewport()->rect();
    EXPECT_TRUE(shown.contains(code->cursorRect().center())) << "line 40 was scrolled into sight";

    // An edit typed into the code view is saved to the disk through the server.
    ASSERT_TRUE(files->editButton()->isVisible());
    files->editButton()->click();
    settleEvents();
    ASSERT_TRUE(browser.editing());
    EXPECT_FALSE(code->isReadOnly());
    EXPECT_FALSE(files->saveButton()->isEnabled()) << "nothing to save yet";
    code->setFocus();
    QTest::keyClicks(code, u"    int answer = 42;"_s);
    settleEvents();
    EXPECT_TRUE(files->saveButton()->isEnabled());
    files->saveButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !browser.saving() && !browser.editing(); }, answerTimeout))
        << browser.saveError().value_or(u"no error"_s).toStdString();
    QByteArray expected = numberedSource().replace("    int line40 = 40;", "    int answer = 42;");
    EXPECT_EQ(readFile(source), expected);
    settleEvents();
    EXPECT_EQ(code->toPlainText().toUtf8(), expected) << "the viewer shows the file as saved";
    EXPECT_TRUE(code->isReadOnly());

    // Edited again while something else writes the file: the save meets the conflict prompt and
    // the draft stays, on screen and in the browser.
    files->editButton()->click();
    settleEvents();
    code->setFocus();
    QTextCursor end = code->textCursor();
    end.movePosition(QTextCursor::End);
    code->setTextCursor(end);
    QTest::keyClicks(code, u"// mine"_s);
    settleEvents();
    const QByteArray theirs = expected + "// the agent's\n";
    ASSERT_TRUE(writeFile(source, theirs));
    files->saveButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.conflict() || !browser.editing(); }, answerTimeout));
    ASSERT_TRUE(browser.conflict()) << "the changed file was not overwritten unasked";
    settleEvents();
    QMessageBox *prompt = files->prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), u"main.cpp changed on the Mac"_s);
    EXPECT_EQ(readFile(source), theirs);
    EXPECT_TRUE(browser.editing());
    EXPECT_TRUE(code->toPlainText().endsWith(u"// mine"_s)) << "the draft stays on screen";
    EXPECT_TRUE(browser.draft().endsWith(u"// mine"_s));

    // Return takes Keep Editing, the choice that loses nothing: the draft stays and the file on
    // disk is theirs.
    EXPECT_EQ(prompt->defaultButton(), promptButton(prompt, u"Keep Editing"_s));
    QTest::keyClick(prompt, Qt::Key_Return);
    settleEvents();
    EXPECT_FALSE(browser.conflict());
    EXPECT_TRUE(browser.editing());
    EXPECT_EQ(readFile(source), theirs);
    EXPECT_TRUE(code->toPlainText().endsWith(u"// mine"_s));

    // Keep Editing leaves the draft; a second save meets the prompt again and Overwrite wins.
    files->saveButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.conflict(); }, answerTimeout));
    settleEvents();
    ASSERT_NE(files->prompt(), nullptr);
    promptButton(files->prompt(), u"Keep Editing"_s)->click();
    settleEvents();
    EXPECT_FALSE(browser.conflict());
    EXPECT_TRUE(browser.editing());
    EXPECT_TRUE(code->toPlainText().endsWith(u"// mine"_s));
    files->saveButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.conflict(); }, answerTimeout));
    settleEvents();
    ASSERT_NE(files->prompt(), nullptr);
    promptButton(files->prompt(), u"Overwrite"_s)->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !browser.editing() && !browser.saving(); }, answerTimeout));
    EXPECT_EQ(readFile(source), expected + "// mine");
    turn.close();
}

// The file shown follows the disk through this machine's server: an append shows without a
// reload, a save brings the row's git mark along, and a delete is told over the file, whose Save
// Anew puts it back as shown.
TEST_F(RealOpenCodeFiles, AShownFileFollowsTheDiskAndOneDeletedIsSavedAnew)
{
    const QString project = heldProject(u"follow"_s);
    const QString notes = project + u"/notes.txt"_s;
    ASSERT_TRUE(writeFile(notes, "one\r\ntwo\r\n"));
    ASSERT_TRUE(makeRepository(project));
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    // The Changes tab's request makes the folder one of OpenCode's projects.
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(500, 700);
    inspector.show();
    FileBrowser &browser = inspector.fileBrowser();
    ASSERT_TRUE(indexed(browser)) << browser.indexError().value_or(u"no error"_s).toStdString();
    inspector.openFile(FileLinks::Target{u"notes.txt"_s, std::nullopt});
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.content().has_value(); }, answerTimeout))
        << browser.contentError().value_or(u"no error"_s).toStdString();
    settleEvents();
    FilesPane *files = inspector.filesPane();
    ASSERT_NE(files, nullptr);

    QFile appended(notes);
    ASSERT_TRUE(appended.open(QIODevice::Append));
    appended.write("three\r\n");
    appended.close();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return files->code()->toPlainText() == u"one\ntwo\nthree\n"_s; },
                                              answerTimeout))
        << files->code()->toPlainText().toStdString();

    files->editButton()->click();
    settleEvents();
    QTextCursor end(browser.draftDocument().get());
    end.movePosition(QTextCursor::End);
    end.insertText(u"four"_s);
    files->saveButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !browser.editing(); }, answerTimeout));
    EXPECT_EQ(readFile(notes), "one\r\ntwo\r\nthree\r\nfour");
    const auto status = [&browser]() -> std::optional<QString> {
        for (const FileBrowser::Row &row : browser.rows()) {
            if (row.entry.path == u"notes.txt")
                return row.entry.status;
        }
        return std::nullopt;
    };
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return status() == u"modified"_s; }, answerTimeout))
        << "the row's mark without a refresh";

    ASSERT_TRUE(QFile::remove(notes));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return browser.goneFromDisk(); }, answerTimeout));
    settleEvents();
    EXPECT_TRUE(files->goneBand()->isVisible());
    EXPECT_EQ(files->goneText()->text(), u"notes.txt was deleted on the Mac."_s);
    EXPECT_TRUE(files->code()->toPlainText().endsWith(u"four"_s)) << "what was shown stays";
    files->saveAnewButton()->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !browser.goneFromDisk() && !browser.saving(); }, answerTimeout));
    EXPECT_EQ(readFile(notes), "one\r\ntwo\r\nthree\r\nfour");
    settleEvents();
    EXPECT_FALSE(files->goneBand()->isVisible());
    turn.close();
}

// A file that is not UTF-8 shows as Latin-1 text with no Edit, and says why; in a narrow tab a
// long name is cut at its end with "…", never clipped.
TEST_F(RealOpenCodeFiles, ALatin1FileSaysWhyItIsReadOnlyAndALongNameIsCutAtItsEnd)
{
    const QString project = heldProject(u"latin"_s);
    const QString name = u"a-rather-long-file-name-for-the-header-readme.txt"_s;
    ASSERT_TRUE(writeFile(project + u'/' + name, "caf\xe9 cr\xe8me\n"));
    ASSERT_TRUE(writeFile(project + u"/plain.txt"_s, "plain\n"));
    ASSERT_TRUE(makeRepository(project));
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(260, 600);
    inspector.show();
    FileBrowser &browser = inspector.fileBrowser();
    ASSERT_TRUE(indexed(browser)) << browser.indexError().value_or(u"no error"_s).toStdString();
    FilesPane *files = nullptr;
    for (const auto &[path, latin1] : {std::pair{name, true}, std::pair{u"plain.txt"_s, false}}) {
        SCOPED_TRACE(path.toStdString());
        inspector.openFile(FileLinks::Target{path, std::nullopt});
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
            [&] { return browser.content() && browser.content()->path == path; }, answerTimeout))
            << browser.contentError().value_or(u"no error"_s).toStdString();
        settleEvents();
        files = inspector.filesPane();
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->editButton()->isVisible(), !latin1);
        EXPECT_EQ(files->goneBand()->isVisible(), latin1);
        if (latin1) {
            EXPECT_EQ(files->goneText()->text(), FilesPaneModel::latin1Notice.toString());
            EXPECT_EQ(files->code()->toPlainText(), u"caf\u00E9 cr\u00E8me\n"_s);
            auto *label = files->findChild<QLabel *>(u"fileName"_s);
            ASSERT_NE(label, nullptr);
            EXPECT_TRUE(label->text().endsWith(u"\u2026"_s)) << label->text().toStdString();
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
        }
    }
    turn.close();
}

TEST_F(RealOpenCodeFiles, ATurnThatEditsAFileShowsInTheChangesTabAndOpensInTheViewer)
{
    const QString project = heldProject(u"edits"_s);
    ASSERT_TRUE(writeFile(project + u"/notes.txt"_s, "first line\n"));
    ASSERT_TRUE(makeRepository(project));
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(500, 700);
    inspector.show();
    ChangesModel &changes = inspector.changesPane()->model();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !changes.loading(); }, answerTimeout));
    ASSERT_EQ(changes.body(), ChangesModel::Body::empty) << "a clean tree to begin with";

    const QJsonObject append{{u"command"_s, u"printf 'second line\\n' >> notes.txt"_s},
                             {u"description"_s, u"Append a line"_s}};
    turn.send(ModelStub::callTool(u"bash"_s, append));
    finish(turn);
    ASSERT_EQ(readFile(project + u"/notes.txt"_s), "first line\nsecond line\n") << "the agent edited the file";

    // The end of the turn brought the change in, without a refresh.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return changes.changes() && !changes.changes()->files.isEmpty() && !changes.loading(); }, answerTimeout));
    settleEvents();
    ASSERT_EQ(changes.changes()->files.size(), 1);
    EXPECT_EQ(changes.changes()->files.constFirst().file, u"notes.txt"_s);
    ASSERT_TRUE(changes.shownDiff().has_value());
    EXPECT_EQ(changes.shownDiff()->file, u"notes.txt"_s);
    SplitDiffView *diff = inspector.changesPane()->diffView();
    ASSERT_TRUE(diff->isVisible());
    QList<DiffModel::Line> lines;
    for (const SplitDiffModel::Row &row : diff->model().currentRows()) {
        if (row.kind == SplitDiffModel::Row::Kind::unified)
            lines.append(row.line);
        for (const auto &side : {row.old, row.added}) {
            if (side)
                lines.append(*side);
        }
    }
    const auto has = [&](DiffModel::Line::Kind kind, const QString &text) {
        return std::any_of(lines.begin(), lines.end(), [&](const DiffModel::Line &l) { return l.kind == kind && l.text == text; });
    };
    EXPECT_TRUE(has(DiffModel::Line::Kind::context, u"first line"_s));
    EXPECT_TRUE(has(DiffModel::Line::Kind::addition, u"second line"_s));

    // Open File takes the changed file to the Files tab's viewer, as the disk now has it.
    changes.openFile(u"notes.txt"_s);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return inspector.fileBrowser().content().has_value(); }, answerTimeout));
    settleEvents();
    ASSERT_NE(inspector.filesPane(), nullptr);
    ASSERT_EQ(inspector.filesPane()->viewer()->presentation(), FileViewerModel::Presentation::code);
    EXPECT_EQ(inspector.filesPane()->code()->toPlainText(), u"first line\nsecond line\n"_s);
    EXPECT_TRUE(inspector.filesPane()->code()->isVisibleTo(&inspector));
    turn.close();
}

// One line changed in the middle of a long file: the tab shows it with the lines around it, not
// the whole file, whatever context the server's patch carries.
TEST_F(RealOpenCodeFiles, ALineChangedInALongFileShowsWithItsNeighboursOnly)
{
    const QString project = heldProject(u"long"_s);
    QByteArray text;
    for (int i = 1; i <= 60; ++i)
        text += "line " + QByteArray::number(i) + "\n";
    ASSERT_TRUE(writeFile(project + u"/long.txt"_s, text));
    ASSERT_TRUE(makeRepository(project));
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(500, 700);
    inspector.show();
    ChangesModel &changes = inspector.changesPane()->model();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !changes.loading(); }, answerTimeout));

    const QJsonObject edit{{u"command"_s, u"sed -i 's/^line 30$/line thirty/' long.txt"_s},
                           {u"description"_s, u"Spell one number out"_s}};
    turn.send(ModelStub::callTool(u"bash"_s, edit));
    finish(turn);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return changes.changes() && !changes.changes()->files.isEmpty() && !changes.loading(); }, answerTimeout));
    settleEvents();
    ASSERT_TRUE(changes.shownDiff().has_value());
    QStringList shown;
    for (const SplitDiffModel::Row &row : inspector.changesPane()->diffView()->model().currentRows()) {
        if (row.kind == SplitDiffModel::Row::Kind::header)
            shown.append(row.header);
        else if (row.kind == SplitDiffModel::Row::Kind::unified)
            shown.append(row.line.text);
        else
            shown.append((row.old ? row.old->text : QString()) + u" | "_s + (row.added ? row.added->text : QString()));
    }
    const QStringList unified{u"@@ -27,7 +27,7 @@"_s, u"line 27"_s, u"line 28"_s, u"line 29"_s, u"line 30"_s,
                              u"line thirty"_s, u"line 31"_s, u"line 32"_s, u"line 33"_s};
    const QStringList split{u"@@ -27,7 +27,7 @@"_s, u"line 27 | line 27"_s, u"line 28 | line 28"_s, u"line 29 | line 29"_s,
                            u"line 30 | line thirty"_s, u"line 31 | line 31"_s, u"line 32 | line 32"_s,
                            u"line 33 | line 33"_s};
    EXPECT_TRUE(shown == unified || shown == split) << shown.join(u'\n').toStdString() << "\nfrom the patch:\n"
                                                    << changes.shownDiff()->patch.value_or(QString()).toStdString();
    turn.close();
}

} // namespace
} // namespace kestrel::test
