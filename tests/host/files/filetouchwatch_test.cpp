// One file's watch: told however the file is written, replaced, deleted or made again, every watch of the process on one system watcher, and a bound on how
// many there may be.
#include "host/files/filetouchwatch.h"
#include "projectfiles_support.h"
#include "support/fakeopencodeserver.h"

#include <QSignalSpy>

#include <cstdio>
#include <memory>
#include <vector>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeOpenCodeServer;

// The inotify entry and others under /proc/self/fd are links whose targets are no real paths, so
// QDir lists them only with QDir::System. The listing may count its own descriptor too, so compare
// two results instead of reading one as exact.
int openDescriptors()
{
    return int(QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

TEST(FileTouchWatchTest, EachWayAFileChangesIsToldAndTwoWatchesOfItHearBoth)
{
    test::ProjectFolder project;
    project.write(u"a.txt"_s, "one\n");
    project.write(u"other.txt"_s, "x\n");
    std::unique_ptr<FileTouchWatch> watch = FileTouchWatch::make(project.at(u"a.txt"_s));
    std::unique_ptr<FileTouchWatch> twin = FileTouchWatch::make(project.at(u"a.txt"_s));
    ASSERT_TRUE(watch && twin);
    QSignalSpy touched(watch.get(), &FileTouchWatch::touched);
    QSignalSpy twinTouched(twin.get(), &FileTouchWatch::touched);
    // The order matters: each change starts from what the last one left, so "made again" needs the
    // delete before it.
    const struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"written in place", [&] { project.write(u"a.txt"_s, "two\n"); }},
        {"replaced by a rename",
         [&] {
             project.write(u".a.txt.new"_s, "three\n");
             // std::rename puts a new inode over the existing a.txt, which QFile::rename would
             // refuse to do.
             std::rename(QFile::encodeName(project.at(u".a.txt.new"_s)).constData(),
                         QFile::encodeName(project.at(u"a.txt"_s)).constData());
         }},
        {"deleted", [&] { QFile::remove(project.at(u"a.txt"_s)); }},
        {"made again", [&] { project.write(u"a.txt"_s, "four\n"); }},
        {"written again after it came back", [&] { project.write(u"a.txt"_s, "five\n"); }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        // Signals already recorded for the last change must not satisfy the wait for this one.
        touched.clear();
        twinTouched.clear();
        c.change();
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !touched.isEmpty() && !twinTouched.isEmpty(); },
                                                  std::chrono::seconds(5)));
        watch->rewatch();
        twin->rewatch();
    }
}

TEST(FileTouchWatchTest, WatchesShareOneSystemWatcherAndAreBounded)
{
    test::ProjectFolder project;
    project.write(u"a.txt"_s, "one\n");
    std::vector<std::unique_ptr<FileTouchWatch>> held;
    held.push_back(FileTouchWatch::make(project.at(u"a.txt"_s)));
    // Counted after the first watch, so that a descriptor the shared watcher opened for it is
    // already in the baseline.
    const int descriptors = openDescriptors();
    while (auto watch = FileTouchWatch::make(project.at(u"a.txt"_s)))
        held.push_back(std::move(watch));
    // The bound is on the whole process and held includes the first watch, so this needs every
    // watch from other tests to be gone.
    EXPECT_EQ(int(held.size()), FileTouchWatch::maxWatches);
    EXPECT_EQ(openDescriptors(), descriptors) << "no watch opens a system watcher of its own";
    held.pop_back();
    EXPECT_NE(FileTouchWatch::make(project.at(u"a.txt"_s)), nullptr) << "one gone makes room";
}

} // namespace
} // namespace kestrel
