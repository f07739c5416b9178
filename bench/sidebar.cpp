// The workspace sidebar over a large Mac: 5,000 sessions in 200 projects. Building the rows
// should fit well inside 150 ms, and a search keystroke must re-filter inside a frame (16 ms).
// Interleave and pin when comparing: `taskset -c N bench_sidebar --benchmark_repetitions=5`.
#include "anchors.h"
#include "desktop/workspace/sidebarmodel.h"
#include "desktop/workspace/sidebarview.h"

#include <QApplication>
#include <QPixmap>

#include <benchmark/benchmark.h>

namespace {

using namespace kestrel;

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
        // Only the local filter: the state's request to the Mac waits for the typing to rest.
        mac.state.setSearch(typed[i++ % 2]);
        auto rows = mac.sidebar.projectRows();
        benchmark::DoNotOptimize(rows);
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

// Keystrokes in the search field as the user sees them, alternating between two texts: the
// filter, the rows and a new frame.
void typeAndRepaint(benchmark::State &bench, const QString &one, const QString &other)
{
    LargeMac mac;
    SidebarView view(mac.sidebar, {});
    view.resize(SidebarView::idealWidth, 800);
    QCoreApplication::sendPostedEvents();
    int i = 0;
    for (auto _ : bench) {
        mac.state.setSearch(i++ % 2 ? other : one);
        QCoreApplication::sendPostedEvents();
        QPixmap frame = view.grab();
        benchmark::DoNotOptimize(frame);
    }
}

void BM_SidebarSearchKeystrokeRepaint(benchmark::State &bench)
{
    typeAndRepaint(bench, QStringLiteral("flaky 12"), QStringLiteral("flaky 123"));
}
BENCHMARK(BM_SidebarSearchKeystrokeRepaint)->Unit(benchmark::kMillisecond);

// The first keystroke and the last deletion: every group opens (200 lines become 5,400) or
// closes again, so the list changes nearly everywhere. The worst keystroke, for comparison.
void BM_SidebarFirstKeystrokeRepaint(benchmark::State &bench)
{
    typeAndRepaint(bench, QStringLiteral("f"), QString());
}
BENCHMARK(BM_SidebarFirstKeystrokeRepaint)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return kestrel::bench::runPlain(argc, argv);
}
