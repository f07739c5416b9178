// The Files tab over a folder of 20,000 entries, and a keystroke in a 300 KB draft.
// A selection change should cost about what the toolkit's own list costs for the same frame
// (anchor: a QListView over a QStringListModel of the same names); a keystroke in the draft
// about what a keystroke in a bare QPlainTextEdit of the same text costs.
// Interleave and pin when comparing: `taskset -c N bench_files_pane`.
#include "anchors.h"
#include "desktop/files/codeview.h"
#include "desktop/files/filespane.h"
#include "desktop/state/filebrowser.h"
#include "support/scriptedlinks.h"

#include <QApplication>
#include <QListView>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringListModel>
#include <QTextDocument>

#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>

namespace kestrel::bench {
namespace {

constexpr int entries = 20000;
constexpr int changes = 10;

QList<FileEntry> bigFolder()
{
    QList<FileEntry> list;
    list.reserve(entries);
    for (int i = 0; i < entries; ++i) {
        const QString name = QStringLiteral("generated_%1.cpp").arg(i, 5, 10, QChar(u'0'));
        list.append(FileEntry{name, name, false, qint64(1000 + i), {}, {}});
    }
    return list;
}

QString bigText()
{
    QString text;
    for (int i = 0; text.size() < 300 * 1024; ++i)
        text += QStringLiteral("    int value_%1 = compute(%1, \"a string\"); // line %1\n").arg(i);
    return text;
}

struct BigProject {
    BigProject()
    {
        const QList<FileEntry> listing = bigFolder();
        links.on(QStringLiteral("files"), [listing](const Wire::Request &) {
            Wire::Event e(Wire::EventKind::files);
            e.entries = listing;
            return test::ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
        });
        links.on(QStringLiteral("file"), [](const Wire::Request &r) {
            Wire::Event e(Wire::EventKind::file);
            const QString text = bigText();
            e.file = FileContent{r.path.value_or(QString()), text.size(), text, {}, {}, QStringLiteral("v1")};
            return test::ScriptedLinks::Script{{{e}, {Wire::Event::done()}}};
        });
        QCoro::waitFor(browser.loadRoot());
    }

    test::ScriptedLinks links;
    FileBrowser browser{QStringLiteral("/w/big"), links.maker(LinkTarget::local(QByteArray(32, 'k')))};
};

// Ten rows chosen one after the other, each change shown in a frame.
void BM_FilesPaneSelect10(benchmark::State &bench)
{
    BigProject project;
    FilesPane pane(project.browser, nullptr, nullptr);
    pane.resize(320, 800);
    pane.show();
    QCoreApplication::processEvents();
    if (pane.list()->model()->rowCount() != entries) {
        bench.SkipWithError("the tree did not show the folder");
        return;
    }
    int next = 0;
    for (auto _ : bench) {
        for (int i = 0; i < changes; ++i) {
            const int row = next++ % 30;
            project.browser.setSelection(project.browser.children().value(QString()).at(row).path);
            QPixmap frame = pane.list()->viewport()->grab();
            benchmark::DoNotOptimize(frame);
        }
    }
}
BENCHMARK(BM_FilesPaneSelect10)->Unit(benchmark::kMillisecond);

void BM_PlainListSelect10(benchmark::State &bench)
{
    QStringList names;
    for (const FileEntry &e : bigFolder())
        names.append(e.name);
    QStringListModel model(names);
    QListView view;
    view.setUniformItemSizes(true);
    view.setModel(&model);
    view.resize(300, 780);
    view.show();
    QCoreApplication::processEvents();
    int next = 0;
    for (auto _ : bench) {
        for (int i = 0; i < changes; ++i) {
            view.setCurrentIndex(model.index(next++ % 30));
            QPixmap frame = view.viewport()->grab();
            benchmark::DoNotOptimize(frame);
        }
    }
}
BENCHMARK(BM_PlainListSelect10)->Unit(benchmark::kMillisecond);

// Typing and taking it back: the text's length swings, as it does while typing.
void typeOrTakeBack(QTextCursor &cursor, int keystroke)
{
    if (keystroke % 2)
        cursor.deletePreviousChar();
    else
        cursor.insertText(QStringLiteral("x"));
}

// A keystroke in a 300 KB file being edited in the Files tab, and the Save button's answer.
void BM_FilesPaneDraftKeystroke(benchmark::State &bench)
{
    BigProject project;
    FilesPane pane(project.browser, nullptr, nullptr);
    pane.resize(600, 800);
    pane.show();
    project.browser.open(QStringLiteral("big.cpp"));
    QCoreApplication::processEvents();
    project.browser.startEditing();
    QCoreApplication::processEvents();
    CodeView *code = pane.code();
    if (!project.browser.editing() || code->document() != project.browser.draftDocument().get()) {
        bench.SkipWithError("the draft is not on screen");
        return;
    }
    QTextCursor cursor(code->document());
    cursor.setPosition(1000);
    int i = 0;
    for (auto _ : bench) {
        typeOrTakeBack(cursor, i++);
        benchmark::DoNotOptimize(pane.saveButton()->isEnabled());
    }
    code->restyleTimer().stop();
}
BENCHMARK(BM_FilesPaneDraftKeystroke)->Unit(benchmark::kMicrosecond);

void BM_PlainEditKeystroke(benchmark::State &bench)
{
    QPlainTextEdit edit;
    edit.setPlainText(bigText());
    edit.resize(600, 800);
    edit.show();
    QCoreApplication::processEvents();
    QTextCursor cursor(edit.document());
    cursor.setPosition(1000);
    int i = 0;
    for (auto _ : bench) {
        typeOrTakeBack(cursor, i++);
        benchmark::DoNotOptimize(edit.document()->isModified());
    }
}
BENCHMARK(BM_PlainEditKeystroke)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kestrel::bench

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kestrel::bench::MedianReporter reporter({
        {"10 selection changes, 20,000 rows", "BM_PlainListSelect10", "BM_FilesPaneSelect10", 3},
        {"a keystroke in a 300 KB draft", "BM_PlainEditKeystroke", "BM_FilesPaneDraftKeystroke", 3},
    }, kestrel::bench::MedianReporter::Clock::cpu);
    return kestrel::bench::runWithAnchors(argc, argv, reporter);
}
