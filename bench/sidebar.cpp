// The workspace sidebar over a large Mac: 5,000 sessions in 200 projects. Building the rows
// should fit well inside 150 ms, and a search keystroke must re-filter inside a frame (16 ms).
// Each keystroke is timed on its own, by the text it leaves in the field, and the summary at
// the end judges the worst key by its median over every time it was typed, not the mean over all
// keys (one slow key is a dropped frame however fast the others are), nor the slowest single
// keystroke (one that met a busy moment of the machine). Keys are judged in this thread's CPU
// time, which another process on the core does not inflate; real time is printed beside it.
// Pin when comparing: `taskset -c N bench_sidebar`.
#include "anchors.h"
#include "desktop/workspace/sidebarmodel.h"
#include "desktop/workspace/sidebarview.h"

#include <QApplication>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using namespace kestrel;
using bench::threadCpuMs;

constexpr double frameMs = 16;

struct KeyTimes {
    std::vector<double> cpuMs;
    std::vector<double> realMs;
};

// The times of each keystroke, by benchmark and by the text the keystroke left.
std::map<std::string, std::map<QString, KeyTimes>> &keystrokes()
{
    static std::map<std::string, std::map<QString, KeyTimes>> times;
    return times;
}

// Runs one keystroke and notes its time under its text.
template <class F>
void timeKey(const std::string &bench, const QString &text, F &&keystroke)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    keystroke();
    KeyTimes &times = keystrokes()[bench][text];
    times.cpuMs.push_back(threadCpuMs() - cpuStart);
    times.realMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Every keystroke of typing `word` and deleting it again, in order: the texts the field holds.
QStringList typingAndDeleting(const QString &word)
{
    QStringList texts;
    for (qsizetype n = 1; n <= word.size(); ++n)
        texts.append(word.left(n));
    for (qsizetype n = word.size() - 1; n >= 0; --n)
        texts.append(word.left(n));
    return texts;
}

// Nothing is sent while measuring; a link here would only be a mistake.
class NoLinks final : public LinkFactory {
public:
    std::unique_ptr<Link> make(const LinkTarget &) override { return nullptr; }
};

struct LargeMac {
    LargeMac() { fill(state); }

    static void fill(WorkspaceState &state)
    {
        QList<Project> projects;
        QList<Session> sessions;
        for (int p = 0; p < 200; ++p) {
            const QString folder = QStringLiteral("/home/ada/src/project-%1").arg(p);
            Project project{QStringLiteral("known:%1").arg(p), folder};
            project.known = true;
            projects.append(project);
            for (int s = 0; s < 25; ++s) {
                const int n = p * 25 + s;
                sessions.append(Session{QStringLiteral("ses_%1").arg(n),
                                        QStringLiteral("Fix the flaky test number %1 in the parser").arg(n), folder,
                                        Date{double(800000000 + n * 37 % 5000 * 60)}});
            }
        }
        state.setProjects(std::move(projects));
        state.setSessions(std::move(sessions));
    }

    NoLinks links;
    WorkspaceState state{WorkspaceState::Options{&links, QByteArray(32, 'k')}};
    SidebarModel sidebar{state};
};

void BM_SidebarRows(benchmark::State &bench)
{
    LargeMac mac;
    for (auto _ : bench) {
        auto rows = mac.sidebar.projectRows();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SidebarRows)->Unit(benchmark::kMillisecond);

void BM_SidebarSearchKeystroke(benchmark::State &bench)
{
    LargeMac mac;
    const QString typed[] = {QStringLiteral("flaky 12"), QStringLiteral("flaky 123")};
    int i = 0;
    for (auto _ : bench) {
        const QString &text = typed[i++ % 2];
        timeKey("BM_SidebarSearchKeystroke", text, [&] {
            // Only the local filter: the state's request to the Mac waits for the typing to rest.
            mac.state.setSearch(text);
            auto rows = mac.sidebar.projectRows();
            benchmark::DoNotOptimize(rows);
        });
    }
}
BENCHMARK(BM_SidebarSearchKeystroke)->Unit(benchmark::kMillisecond);

// What the window does when the lists arrive: the model takes them and the sidebar draws its
// first frame.
void BM_SidebarModelAndFirstPaint(benchmark::State &bench)
{
    NoLinks links;
    for (auto _ : bench) {
        WorkspaceState state{WorkspaceState::Options{&links, QByteArray(32, 'k')}};
        SidebarModel model{state};
        SidebarView view(model, {});
        view.resize(SidebarView::idealWidth, 800);
        LargeMac::fill(state);
        QCoreApplication::sendPostedEvents(); // the coalesced rebuild
        QPixmap frame = view.grab();
        benchmark::DoNotOptimize(frame);
        // A frame of an empty list would time nothing worth knowing.
        if (view.lines().size() < 200) {
            bench.SkipWithError("the sidebar did not rebuild from the lists");
            break;
        }
    }
}
BENCHMARK(BM_SidebarModelAndFirstPaint)->Unit(benchmark::kMillisecond);

// Keystrokes in the search field as the user sees them, going round the given texts: the
// filter, the rows and a new frame.
void typeAndRepaint(benchmark::State &bench, const std::string &name, const QStringList &texts)
{
    LargeMac mac;
    SidebarView view(mac.sidebar, {});
    view.resize(SidebarView::idealWidth, 800);
    QCoreApplication::sendPostedEvents();
    qsizetype i = 0;
    for (auto _ : bench) {
        const QString &text = texts[i++ % texts.size()];
        timeKey(name, text, [&] {
            mac.state.setSearch(text);
            QCoreApplication::sendPostedEvents();
            QPixmap frame = view.grab();
            benchmark::DoNotOptimize(frame);
        });
    }
}

void BM_SidebarSearchKeystrokeRepaint(benchmark::State &bench)
{
    typeAndRepaint(bench, "BM_SidebarSearchKeystrokeRepaint", {QStringLiteral("flaky 12"), QStringLiteral("flaky 123")});
}
BENCHMARK(BM_SidebarSearchKeystrokeRepaint)->Unit(benchmark::kMillisecond);

// Typing a whole query and deleting it again, key by key.
void BM_SidebarTypeAndDeleteRepaint(benchmark::State &bench)
{
    typeAndRepaint(bench, "BM_SidebarTypeAndDeleteRepaint", typingAndDeleting(QStringLiteral("flaky 123")));
}
BENCHMARK(BM_SidebarTypeAndDeleteRepaint)->Unit(benchmark::kMillisecond);

// The first keystroke and the last deletion: every group opens (200 lines become 5,400) or
// closes again, so the list changes nearly everywhere. The worst keystroke, for comparison.
void BM_SidebarFirstKeystrokeRepaint(benchmark::State &bench)
{
    typeAndRepaint(bench, "BM_SidebarFirstKeystrokeRepaint", {QStringLiteral("f"), QString()});
}
BENCHMARK(BM_SidebarFirstKeystrokeRepaint)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    using kestrel::bench::Bound;
    using kestrel::bench::medianOf;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kestrel::bench::MedianReporter reporter({}, kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter, 5);
    reporter.judgeTime("building the rows of 5,000 sessions", "BM_SidebarRows", Bound::below, 150);
    // Every keystroke benchmark by its worst key; benchmark's own table above holds the means.
    for (const auto &[name, byText] : keystrokes()) {
        QString worstText;
        double worst = -1;
        for (const auto &[text, times] : byText) {
            if (const double median = medianOf(times.cpuMs); median > worst) {
                worst = median;
                worstText = text;
            }
        }
        const KeyTimes &times = byText.at(worstText);
        std::printf("%s: the worst of %zu keys leaves \"%s\"; its real time: median %.2f ms, slowest %.2f ms\n",
                    name.c_str(), byText.size(), qPrintable(worstText), medianOf(times.realMs),
                    *std::max_element(times.realMs.begin(), times.realMs.end()));
        kestrel::bench::verdict(name + ", the worst key inside a frame, CPU time", worst, Bound::atMost, frameMs, " ms",
                                int(times.cpuMs.size()));
    }
    return status;
}
