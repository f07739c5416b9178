// The project file index and a wide folder listing, timed beside the tools they stand in for:
// a tree of 100,000 files (made here) indexed inside a git working copy against `git ls-files`
// with the same arguments, and outside one against `find`; and a folder of 10,000 entries
// listed with its git badges beside `git status` alone on that folder, both inside the large
// working copy and in a repository of its own. All in one run, on the same trees.
//
// The root of a repository of 80,000 files, and of a clone of this program's own repository, is
// listed right after a change beside `git status` of the whole working copy: in process, and
// as one "files" request through the running server over a paired link.
//
// A listing is timed four ways: again with nothing changed (the status answer comes from the
// cache and git is stopped early; `from_cache` counts those answers), right after a file in the
// folder changed (the cache cannot answer; git runs), after a change once the background
// refresh has run (the refresher keeps the cache current), and without a cache at all.
//
//     bench_file_index [--keep DIR]    (DIR: reuse or leave the trees there)
// The listing's goal is a median under 150 ms; one that must wait for git takes at most 1.2 times
// git status alone.
#include "anchors.h"
#include "benchhealth.h"
#include "benchlink.h"
#include "benchserver.h"

#include "host/files/gitstatuscache.h"
#include "host/files/projectfileserver.h"
#include "host/files/statusrefresher.h"
#include "host/server/serverenvironment.h"
#include "kit/core/keychain.h"
#include "kit/pairing/deviceidentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

extern char **environ;

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

constexpr int treeFiles = 100000;
constexpr int wideFiles = 10000;

QString g_base;

// 100,000 files: 100 top folders of 10 folders of 100 files each.
void makeTree(const QString &root)
{
    for (int a = 0; a < 100; ++a) {
        for (int b = 0; b < 10; ++b) {
            const QString dir = root + u"/pkg"_s + QString::number(a) + u"/mod"_s + QString::number(b);
            QDir().mkpath(dir);
            for (int c = 0; c < treeFiles / 1000; ++c) {
                QFile file(dir + u"/file"_s + QString::number(c) + u".c"_s);
                file.open(QIODevice::WriteOnly);
                file.write("int x;\n");
            }
        }
    }
}

void git(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(u"git"_s, QStringList{u"-c"_s, u"user.name=Bench"_s, u"-c"_s, u"user.email=bench@example.invalid"_s,
                                        u"-c"_s, u"commit.gpgsign=false"_s}
                                + arguments);
    process.waitForFinished(-1);
}

// Runs a program with its output thrown away: the tool's own time, no shell.
void runQuiet(const char *program, std::vector<std::string> arguments)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

QString gitTree() { return g_base + u"/in-git"_s; }
QString plainTree() { return g_base + u"/plain"_s; }
// The same wide folder alone in a repository.
QString ownRepository() { return g_base + u"/own"_s; }

// A committed folder of 10,000 entries inside `root`, then some of them changed, some new and
// some ignored: badges to find.
void makeWideRepository(const QString &root, bool withTree)
{
    const QString wide = root + u"/wide"_s;
    if (withTree)
        makeTree(root);
    QDir().mkpath(wide);
    for (int i = 0; i < wideFiles; ++i) {
        QFile file(wide + u"/entry"_s + QString::number(i) + u".txt"_s);
        file.open(QIODevice::WriteOnly);
        file.write("x\n");
    }
    git(root, {u"init"_s, u"-q"_s});
    git(root, {u"add"_s, u"-A"_s});
    git(root, {u"commit"_s, u"-qm"_s, u"tree"_s});
    for (int i = 0; i < wideFiles; i += 10) {
        QFile file(wide + u"/entry"_s + QString::number(i) + u".txt"_s);
        file.open(QIODevice::WriteOnly | QIODevice::Append);
        file.write("changed\n");
    }
    for (int i = 0; i < 100; ++i)
        QFile(wide + u"/new"_s + QString::number(i) + u".log"_s).open(QIODevice::WriteOnly);
    QFile ignore(root + u"/.gitignore"_s);
    ignore.open(QIODevice::WriteOnly);
    ignore.write("*.log\n");
}

// 80,000 committed files: 80 top folders of 10 folders of 100 files each.
QString largeRepository() { return g_base + u"/large"_s; }
// A clone of this program's own repository: a real tree's shape.
QString ownClone() { return g_base + u"/kestrel"_s; }

void makeLargeRepository(const QString &root)
{
    for (int a = 0; a < 80; ++a) {
        for (int b = 0; b < 10; ++b) {
            const QString dir = root + u"/pkg"_s + QString::number(a) + u"/mod"_s + QString::number(b);
            QDir().mkpath(dir);
            for (int c = 0; c < 100; ++c) {
                QFile file(dir + u"/file"_s + QString::number(c) + u".c"_s);
                file.open(QIODevice::WriteOnly);
                file.write("int x;\n");
            }
        }
    }
    git(root, {u"init"_s, u"-q"_s});
    git(root, {u"add"_s, u"-A"_s});
    git(root, {u"commit"_s, u"-qm"_s, u"tree"_s});
}

void prepare()
{
    bool made = false;
    if (!QFileInfo::exists(gitTree() + u"/.git"_s)) {
        makeWideRepository(gitTree(), true);
        made = true;
    }
    if (!QFileInfo::exists(ownRepository() + u"/.git"_s)) {
        makeWideRepository(ownRepository(), false);
        made = true;
    }
    if (!QFileInfo::exists(plainTree()))
        makeTree(plainTree());
    if (!QFileInfo::exists(largeRepository() + u"/.git"_s)) {
        makeLargeRepository(largeRepository());
        made = true;
    }
    if (!QFileInfo::exists(ownClone() + u"/.git"_s)) {
        QProcess clone;
        clone.start(u"git"_s, {u"clone"_s, u"-q"_s, QStringLiteral(KESTREL_SOURCE_DIR), ownClone()});
        clone.waitForFinished(-1);
        made = true;
    }
    // The cache trusts no time stamp younger than its settling time.
    if (made)
        std::this_thread::sleep_for(ProjectGit::StatusCache().settle() + std::chrono::milliseconds(500));
}

void indexTree(benchmark::State &state, QString (*tree)())
{
    qsizetype paths = 0;
    for (auto _ : state) {
        auto index = ProjectFileServer::fileIndex(tree(), QDir::homePath(), GitTool{});
        paths = index ? index->paths.size() : -1;
        benchmark::DoNotOptimize(index);
    }
    state.counters["paths"] = double(paths);
}

void gitLsFilesAlone(benchmark::State &state)
{
    const std::string folder = QFile::encodeName(gitTree()).toStdString();
    for (auto _ : state)
        runQuiet("git", {"-C", folder, "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--deduplicate"});
}

void findAlone(benchmark::State &state)
{
    const std::string folder = QFile::encodeName(plainTree()).toStdString();
    for (auto _ : state)
        runQuiet("find", {folder, "-type", "f"});
}

// The CPU time of finished child processes, which the benchmark's own CPU clock leaves out.
double childrenCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

enum class Listing { again, afterAChange, refreshed, uncached };

// `pinning`: how git is kept to its working copy, the system's way when unset (the unpinned
// cases tell what the private mount namespace costs).
void listWideFolder(benchmark::State &state, QString (*repository)(), Listing how,
                    std::optional<ProjectGit::Pinning> pinning = std::nullopt)
{
    GitTool git;
    git.pinning = pinning;
    if (how == Listing::uncached)
        git.statuses.reset();
    if (how == Listing::refreshed)
        git.refresher = std::make_shared<ProjectGit::StatusRefresher>();
    const QString changing = repository() + u"/wide/entry5.txt"_s;
    // A case run just before may have changed the folder: its stamps must settle before a
    // listing with nothing changed can be answered from the cache.
    if (how == Listing::again)
        std::this_thread::sleep_for(ProjectGit::StatusCache().settle() + std::chrono::milliseconds(500));
    // The one before the timing fills the cache.
    benchmark::DoNotOptimize(ProjectFileServer::list(repository(), u"wide"_s, QDir::homePath(), git));
    qsizetype entries = 0;
    qsizetype badged = 0;
    const double gitBefore = childrenCpuMs();
    const quint64 hitsBefore = git.statuses ? git.statuses->hits() : 0;
    for (auto _ : state) {
        if (how == Listing::afterAChange) {
            state.PauseTiming();
            QFile file(changing);
            file.open(QIODevice::WriteOnly | QIODevice::Append);
            file.write("+");
            file.close();
            state.ResumeTiming();
        } else if (how == Listing::refreshed) {
            state.PauseTiming();
            const quint64 done = git.refresher->refreshes();
            QFile file(changing);
            file.open(QIODevice::WriteOnly | QIODevice::Append);
            file.write("+");
            file.close();
            // The change settles (two seconds), then the refresher runs git once.
            if (!git.refresher->waitForRefreshes(done, std::chrono::seconds(30))) {
                state.SkipWithError("no refresh came");
                break;
            }
            state.ResumeTiming();
        }
        auto listing = ProjectFileServer::list(repository(), u"wide"_s, QDir::homePath(), git);
        entries = listing ? listing->entries.size() : -1;
        badged = 0;
        if (listing) {
            for (const FileEntry &e : listing->entries)
                badged += (e.status || e.ignored) ? 1 : 0;
        }
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries"] = double(entries);
    state.counters["badged"] = double(badged);
    const double iterations = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["git_cpu_ms"] = (childrenCpuMs() - gitBefore) / iterations;
    // The share of listings the cache answered (git was started, then stopped).
    state.counters["from_cache"] = double((git.statuses ? git.statuses->hits() : 0) - hitsBefore) / iterations;
}

// The anchor: the status run a listing without its cache makes, alone.
void gitStatusAlone(benchmark::State &state, QString (*repository)())
{
    const std::string folder = QFile::encodeName(repository()).toStdString();
    for (auto _ : state)
        runQuiet("git", {"-C", folder, "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-z",
                         "--untracked-files=normal", "--ignored=traditional", "--", ":(literal)wide"});
}

// The file a root listing's change touches, in each repository.
QString changedFile(QString (*repository)())
{
    return repository() == largeRepository() ? largeRepository() + u"/pkg40/mod5/file50.c"_s
                                             : ownClone() + u"/README.md"_s;
}

void touch(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Append);
    file.write("\n");
}

// The anchor of a root listing: the status run of the whole working copy, alone, right after
// the same change.
void gitStatusWhole(benchmark::State &state, QString (*repository)())
{
    const std::string folder = QFile::encodeName(repository()).toStdString();
    for (auto _ : state) {
        state.PauseTiming();
        touch(changedFile(repository));
        state.ResumeTiming();
        runQuiet("git", {"-C", folder, "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-z",
                         "--untracked-files=normal", "--ignored=traditional", "--", "."});
    }
}

// The root listed in process right after a change, or again with nothing changed; unpinned
// tells what keeping git to its working copy costs.
void listRoot(benchmark::State &state, QString (*repository)(), bool changed,
              std::optional<ProjectGit::Pinning> pinning = std::nullopt)
{
    GitTool git;
    git.pinning = pinning;
    if (!changed)
        std::this_thread::sleep_for(ProjectGit::StatusCache().settle() + std::chrono::milliseconds(500));
    benchmark::DoNotOptimize(ProjectFileServer::list(repository(), QString(), QDir::homePath(), git));
    qsizetype entries = 0;
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            touch(changedFile(repository));
            state.ResumeTiming();
        }
        auto listing = ProjectFileServer::list(repository(), QString(), QDir::homePath(), git);
        entries = listing ? listing->entries.size() : -1;
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries"] = double(entries);
}

// This machine serving both repositories over loopback to one paired phone.
struct Served {
    bench::BenchMachine mac;
    MemoryKeychain phoneKeychain;
    DeviceIdentity phone{phoneKeychain};
    QByteArray key = mac.pair(u"PHONE"_s, u"Phone"_s, phone);
    QThread healthThread;
    bench::HealthServer *health = nullptr; // lives on healthThread
    std::unique_ptr<RemoteServer> server;

    Served()
    {
        health = new bench::HealthServer;
        health->moveToThread(&healthThread);
        healthThread.start();
        const quint16 opencodePort = health->serverPort();
        auto env = std::make_shared<ServerEnvironment>();
        env->adapter = [opencodePort] { return std::optional(OpenCodeAdapter(opencodePort)); };
        (void)mac.folders.add(largeRepository());
        (void)mac.folders.add(ownClone());
        server = bench::startBenchServer(mac, std::move(env));
    }
    ~Served()
    {
        healthThread.quit();
        healthThread.wait();
        delete health;
    }
    static Served &get()
    {
        static Served served;
        return served;
    }
};

// One "files" request for the root on a paired link, timed from its send to "done", right after
// a change; the main thread serves meanwhile.
void filesRequestThroughServer(benchmark::State &state, QString (*repository)())
{
    Served &served = Served::get();
    const quint16 port = served.server->serverPort();
    const QString project = repository();
    QEventLoop loop;
    std::binary_semaphore go(0);
    std::atomic<bool> stop = false;
    std::atomic<double> took = -1;
    std::atomic<qsizetype> entries = 0;
    std::thread phone([&] {
        for (;;) {
            go.acquire();
            if (stop)
                return;
            took = -1;
            // A link takes one request: each is made and authenticated before the clock starts.
            bench::BenchLink link(port, nullptr, std::chrono::seconds(120));
            const bool ready = link.authenticate(served.key) && link.nextEvent().has_value();
            Wire::Request request(Wire::RequestKind::files);
            request.project = project;
            const auto sent = bench::BenchLink::Clock::now();
            if (ready && link.send(request)) {
                while (auto event = link.nextEvent()) {
                    if (event->is(Wire::EventKind::files))
                        entries = event->entries ? event->entries->size() : 0;
                    if (event->is(Wire::EventKind::done)) {
                        took = std::chrono::duration<double>(bench::BenchLink::Clock::now() - sent).count();
                        break;
                    }
                    if (event->is(Wire::EventKind::failed))
                        break;
                }
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        }
    });
    // The first fills the cache and holds the root.
    go.release();
    loop.exec();
    for (auto _ : state) {
        touch(changedFile(repository));
        go.release();
        loop.exec();
        if (took < 0) {
            state.SkipWithError("the files request failed");
            break;
        }
        state.SetIterationTime(took);
    }
    stop = true;
    go.release();
    phone.join();
    state.counters["entries"] = double(entries);
}

// Real time: the work happens in child processes, whose time this process's clock never sees.
BENCHMARK_CAPTURE(indexTree, in_git, &gitTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gitLsFilesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(indexTree, outside_git, &plainTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(findAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gitStatusAlone, large_repository, &gitTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, large_repository_again, &gitTree, Listing::again)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, large_repository_after_a_change, &gitTree, Listing::afterAChange)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, large_repository_after_a_change_unpinned, &gitTree, Listing::afterAChange,
                  ProjectGit::Pinning::none)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, large_repository_refreshed, &gitTree, Listing::refreshed)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(listWideFolder, large_repository_uncached, &gitTree, Listing::uncached)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gitStatusAlone, own_repository, &ownRepository)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, own_repository_again, &ownRepository, Listing::again)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, own_repository_after_a_change, &ownRepository, Listing::afterAChange)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, own_repository_after_a_change_unpinned, &ownRepository, Listing::afterAChange,
                  ProjectGit::Pinning::none)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listWideFolder, own_repository_refreshed, &ownRepository, Listing::refreshed)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(listWideFolder, own_repository_uncached, &ownRepository, Listing::uncached)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gitStatusWhole, large_repository_root, &largeRepository)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listRoot, large_repository_root_after_a_change, &largeRepository, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listRoot, large_repository_root_again, &largeRepository, false)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(filesRequestThroughServer, large_repository_root, &largeRepository)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(gitStatusWhole, own_clone_root, &ownClone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listRoot, own_clone_root_after_a_change, &ownClone, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listRoot, own_clone_root_after_a_change_unpinned, &ownClone, true, ProjectGit::Pinning::none)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(listRoot, own_clone_root_again, &ownClone, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(filesRequestThroughServer, own_clone_root, &ownClone)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    using namespace std::string_literals;
    QCoreApplication app(argc, argv);
    std::unique_ptr<QTemporaryDir> temporary;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            g_base = QString::fromLocal8Bit(argv[i + 1]);
            // Google Benchmark must not see the option.
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    if (g_base.isEmpty()) {
        temporary = std::make_unique<QTemporaryDir>();
        g_base = temporary->path();
    }
    QDir().mkpath(g_base);
    prepare();
    // The index stops at 60,001 paths where the tools list all 100,000: the comparison is of what
    // a client waits for, not of equal work.
    kestrel::bench::MedianReporter reporter({
        {"index inside git", "gitLsFilesAlone/real_time", "indexTree/in_git/real_time", 1.5},
        {"index outside git", "findAlone/real_time", "indexTree/outside_git/real_time", 1.5},
        // A listing that must wait for git: at most git status alone plus a fifth.
        {"listing right after a change, large repository", "gitStatusAlone/large_repository/real_time",
         "listWideFolder/large_repository_after_a_change/real_time", 1.2},
        {"listing right after a change, own repository", "gitStatusAlone/own_repository/real_time",
         "listWideFolder/own_repository_after_a_change/real_time", 1.2},
        // The root of a whole working copy, in process and through the server.
        {"root listing right after a change, 80,000 files", "gitStatusWhole/large_repository_root/real_time",
         "listRoot/large_repository_root_after_a_change/real_time", 1.2},
        {"root listing with nothing changed, 80,000 files", "gitStatusWhole/large_repository_root/real_time",
         "listRoot/large_repository_root_again/real_time", 1.2},
        {"files request right after a change, 80,000 files", "gitStatusWhole/large_repository_root/real_time",
         "filesRequestThroughServer/large_repository_root/manual_time", 1.2},
        {"root listing right after a change, own clone", "gitStatusWhole/own_clone_root/real_time",
         "listRoot/own_clone_root_after_a_change/real_time", 1.2},
        {"root listing with nothing changed, own clone", "gitStatusWhole/own_clone_root/real_time",
         "listRoot/own_clone_root_again/real_time", 1.2},
        {"files request right after a change, own clone", "gitStatusWhole/own_clone_root/real_time",
         "filesRequestThroughServer/own_clone_root/manual_time", 1.2},
    });
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    // The listing's goal is a time, not a ratio: each way of listing against 150 ms, with git
    // status alone on the same folder beside it.
    for (const char *repository : {"large_repository", "own_repository"}) {
        const double anchor = reporter.median("gitStatusAlone/"s + repository + "/real_time");
        for (const char *how : {"again", "after_a_change", "refreshed", "uncached"}) {
            const char *iterations = std::strcmp(how, "refreshed") == 0 ? "/iterations:2" : "";
            const double listed =
                reporter.median("listWideFolder/"s + repository + "_" + how + iterations + "/real_time");
            if (listed <= 0)
                continue;
            std::printf("listing of 10,000 entries, %s, %s: git status alone %s\n", repository, how,
                        anchor > 0 ? kestrel::bench::MedianReporter::human(anchor).c_str() : "not run");
            kestrel::bench::verdict("listing of 10,000 entries, "s + repository + ", " + how + ", real time",
                                    listed * 1e3, kestrel::bench::Bound::below, 150, " ms",
                                    reporter.repetitions("listWideFolder/"s + repository + "_" + how + iterations +
                                                         "/real_time"));
        }
    }
    return status;
}
