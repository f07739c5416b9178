// The code highlighter beside node running the same highlight.js on the same files, in one run:
// the whole of a 300 KB file (goal: at most 3x node), the first screen of it (goal: under
// 100 ms, both as a bare job and in the code view from the text to its first colours) and a
// 12-line preview (goal: under 5 ms).
#include "anchors.h"

#include "desktop/files/codeview.h"
#include "desktop/text/codehighlighter.h"
#include "desktop/engines/previewengines.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

namespace kestrel::bench {
namespace {

constexpr qsizetype corpusBytes = 300000;
const QString library = QStringLiteral("/usr/share/javascript/highlight.js/highlight.min.js");

// Whole lines of the files under `folder` (sorted), up to the byte budget.
QString corpus(const QString &folder, const QStringList &patterns)
{
    QStringList files;
    QDirIterator it(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    QByteArray text;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (text.size() + line.size() + 1 > corpusBytes)
                return QString::fromUtf8(text);
            text += line + '\n';
        }
    }
    return QString::fromUtf8(text);
}

struct Sample {
    const char *name;
    QString language;
    QString text;
};

const std::vector<Sample> &samples()
{
    static const std::vector<Sample> all = [] {
        std::vector<Sample> s;
        s.push_back({"cpp", QStringLiteral("cpp"), corpus(QStringLiteral(KESTREL_SOURCE_DIR "/src"), {QStringLiteral("*.cpp")})});
        s.push_back({"javascript", QStringLiteral("javascript"),
                     corpus(QStringLiteral("/usr/share/javascript/highlight.js"), {QStringLiteral("highlight.js")})});
        s.push_back({"python", QStringLiteral("python"), corpus(QStringLiteral("/usr/lib/python3"), {QStringLiteral("*.py")})});
        if (s.back().text.isEmpty())
            s.back().text = corpus(QStringLiteral("/usr/lib/python3.11"), {QStringLiteral("*.py")});
        return s;
    }();
    return all;
}

QString firstLines(const QString &text, int lines)
{
    qsizetype at = 0;
    for (int i = 0; i < lines && at >= 0; ++i)
        at = text.indexOf(u'\n', at + 1);
    return at < 0 ? text : text.left(at + 1);
}

// Node with the same library, asked over its standard input so its start is not counted.
class Node {
public:
    Node()
    {
        m_dir.setAutoRemove(true);
        QFile script(m_dir.filePath(QStringLiteral("serve.js")));
        script.open(QIODevice::WriteOnly);
        script.write(R"(
const fs = require('fs'), vm = require('vm'), readline = require('readline');
const box = { console: { log() {}, warn() {}, error() {} } }; box.self = box; vm.createContext(box);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), box);
const texts = {};
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [verb, id, lang, file] = line.split('\t');
  if (verb === 'load') texts[id] = [lang, fs.readFileSync(file, 'utf8')];
  else { const [l, t] = texts[id]; const n = box.hljs.highlight(l, verb === 'head' ? t.split('\n').slice(0, +lang).join('\n') : t, true).value.length; }
  process.stdout.write('ok\n');
});
)");
        script.close();
        m_node.start(QStringLiteral("node"), {script.fileName(), library});
        m_node.waitForStarted();
    }
    ~Node()
    {
        m_node.closeWriteChannel();
        if (!m_node.waitForFinished(2000))
            m_node.kill();
        m_node.waitForFinished();
    }
    bool ask(const QByteArray &line)
    {
        m_node.write(line + '\n');
        while (!m_node.canReadLine()) {
            if (!m_node.waitForReadyRead(60000))
                return false;
        }
        return m_node.readLine() == "ok\n";
    }
    bool load(const Sample &sample)
    {
        QFile file(m_dir.filePath(QLatin1StringView(sample.name)));
        file.open(QIODevice::WriteOnly);
        file.write(sample.text.toUtf8());
        file.close();
        return ask(QByteArray("load\t") + sample.name + '\t' + sample.language.toUtf8() + '\t' + file.fileName().toUtf8());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_node;
};

Node &node()
{
    static Node n;
    return n;
}

void BM_NodeWhole(benchmark::State &state)
{
    const Sample &sample = samples()[state.range(0)];
    if (!node().load(sample)) {
        state.SkipWithError("node did not answer");
        return;
    }
    for (auto _ : state) {
        if (!node().ask(QByteArray("run\t") + sample.name))
            state.SkipWithError("node did not answer");
    }
    state.SetLabel(sample.name);
}

void BM_KestrelWhole(benchmark::State &state)
{
    const Sample &sample = samples()[state.range(0)];
    for (auto _ : state) {
        const auto styled = QCoro::waitFor(CodeHighlighter::highlightFile(sample.text, sample.language, true));
        if (!styled)
            state.SkipWithError("not highlighted");
    }
    state.SetLabel(sample.name);
}

// What the code view asks for first: the lines of one screen.
void BM_KestrelFirstScreen(benchmark::State &state)
{
    const Sample &sample = samples()[state.range(0)];
    const QString head = firstLines(sample.text, 80);
    for (auto _ : state) {
        if (!QCoro::waitFor(CodeHighlighter::highlightFile(head, sample.language, true)))
            state.SkipWithError("not highlighted");
    }
    state.SetLabel(sample.name);
}

void BM_KestrelPreview12(benchmark::State &state)
{
    const Sample &sample = samples()[state.range(0)];
    const QString block = firstLines(sample.text, 12);
    for (auto _ : state) {
        if (!QCoro::waitFor(CodeHighlighter::highlight(block, sample.language, false)))
            state.SkipWithError("not highlighted");
    }
    state.SetLabel(sample.name);
}

// What a reader waits for in the Files tab: a 300 KB file handed to the code view until the
// first colours are on screen (the screen's lines), and until the whole file is coloured; with
// no colours asked for (a name without a language), the plain text alone, the floor under both.
void codeViewColours(benchmark::State &state, const QString &name, int colourings)
{
    const Sample &sample = samples()[0];
    for (auto _ : state) {
        CodeView view;
        view.resize(700, 900);
        view.show();
        QElapsedTimer clock;
        clock.start();
        view.showText(sample.text, name, std::nullopt, nullptr, true);
        QCoreApplication::processEvents();
        QDeadlineTimer deadline(std::chrono::seconds(60));
        while (view.colourings() < colourings && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (view.colourings() < colourings)
            state.SkipWithError("not coloured");
        // The whole file's job runs on after the first colours; the next view would wait for it.
        while (colourings > 0 && view.colourings() < 2 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

void BM_CodeViewPlainText(benchmark::State &state)
{
    codeViewColours(state, QStringLiteral("corpus"), 0);
}

void BM_CodeViewFirstColours(benchmark::State &state)
{
    codeViewColours(state, QStringLiteral("corpus.cpp"), 1);
}

void BM_CodeViewAllColours(benchmark::State &state)
{
    codeViewColours(state, QStringLiteral("corpus.cpp"), 2);
}

void warm()
{
    // The page starts once per process; that start is not what the goals are about.
    QCoro::waitFor(CodeHighlighter::highlight(QStringLiteral("int x;"), QStringLiteral("c"), false));
    QCoro::waitFor(CodeHighlighter::highlight(QStringLiteral("int x;"), QStringLiteral("c"), true));
}

BENCHMARK(BM_NodeWhole)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KestrelWhole)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KestrelFirstScreen)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KestrelPreview12)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodeViewPlainText)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeViewFirstColours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeViewAllColours)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
} // namespace kestrel::bench

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrel::engines::ApplicationArguments withEngine(argc, argv);
    QApplication app(withEngine.argc(), withEngine.argv());
    kestrel::bench::warm();
    kestrel::bench::MedianReporter reporter({
        {"C++ whole file", "BM_NodeWhole/0/real_time", "BM_KestrelWhole/0/real_time", 3},
        {"JavaScript whole file", "BM_NodeWhole/1/real_time", "BM_KestrelWhole/1/real_time", 3},
        {"Python whole file", "BM_NodeWhole/2/real_time", "BM_KestrelWhole/2/real_time", 3},
        {"Code view, first colours beside the plain text", "BM_CodeViewPlainText/manual_time",
         "BM_CodeViewFirstColours/manual_time", 0},
    });
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    using kestrel::bench::Bound;
    reporter.judgeTime("first screen of a 300 KB file, as a bare job", "BM_KestrelFirstScreen/0/real_time", Bound::below,
                       100);
    reporter.judgeTime("first screen of a 300 KB file, in the code view from the text to its first colours",
                       "BM_CodeViewFirstColours/manual_time", Bound::below, 100);
    reporter.judgeTime("a 12-line preview", "BM_KestrelPreview12/0/real_time", Bound::below, 5);
    return status;
}
