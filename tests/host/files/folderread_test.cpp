/*
 * Reads real temporary folders through readFolder and compares the result with what the file
 * system itself says. The fixture opens one descriptor on the folder; the tests fill the folder by
 * path, then read it and change it through that descriptor. They look at the result entry by
 * entry, by name count and by stat data, where a zero st_mode stands for an entry whose stat
 * failed. The options' callbacks are used both to observe a read and to disturb it midway, and the
 * last test changes the folder from a second thread.
 */
#include "host/files/folderread.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestrel::ProjectGit {
namespace {

class FolderReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        native = QFile::encodeName(folder.path());
        fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp failed, and then fd may still be -1.
        if (fd >= 0)
            ::close(fd);
    }

    // An existing file is truncated to the new size. A failed ASSERT here leaves only this helper,
    // so the test goes on without the file.
    void write(const QByteArray &name, qsizetype size)
    {
        QFile file(QFile::decodeName(native + '/' + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }

    // Each name read, how often.
    static QHash<QByteArray, int> counts(const FolderContents &contents)
    {
        // The names are copied, so the hash does not depend on the contents staying alive. A name
        // listed twice shows as a count of 2.
        QHash<QByteArray, int> seen;
        contents.forEach([&](const FolderEntry &entry) { ++seen[entry.name.toByteArray()]; });
        return seen;
    }

    QTemporaryDir folder;
    QByteArray native;
    int fd = -1;
};

// Wide enough for several runs stat'ed by several threads at once.
constexpr int wide = 3000;

TEST_F(FolderReadTest, AWideFolderIsReadWholeOnceWithEachEntrysOwnStatData)
{
    // Neighbours differ in size (f96 has 96 bytes, f97 none), so stat data given to the wrong
    // entry shows up in st_size.
    for (int i = 0; i < wide; ++i)
        write("f" + QByteArray::number(i), i % 97);
    ASSERT_EQ(::mkdir(QByteArray(native + "/sub").constData(), 0700), 0);
    ASSERT_EQ(::symlink("f1", QByteArray(native + "/link").constData()), 0);

    // Runs may be handed over from several threads at once, so the lock covers both runs and
    // runsComplete.
    std::mutex mutex;
    int runs = 0;
    bool runsComplete = true;
    FolderReadOptions options;
    options.onRun = [&](FolderRun &run) {
        const std::lock_guard lock(mutex);
        ++runs;
        // A successful stat always sets the file type bits, so a zero mode means the data is not
        // there.
        for (const FolderEntry &entry : run.entries)
            runsComplete = runsComplete && entry.info.st_mode != 0;
    };
    const auto contents = readFolder(fd, options);
    ASSERT_TRUE(contents);
    // The 3000 files, sub and link make 3002; "." and ".." are not among them.
    EXPECT_EQ(contents->size(), wide + 2);
    EXPECT_EQ(runs, qsizetype(contents->runs().size()));
    EXPECT_GT(runs, 1);
    EXPECT_TRUE(runsComplete) << "a run is handed on only once its stat data is in";

    const auto seen = counts(*contents);
    EXPECT_EQ(seen.size(), wide + 2);
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    contents->forEach([&](const FolderEntry &entry) {
        struct stat own;
        // Without AT_SYMLINK_NOFOLLOW, link would be compared with the inode and mode of f1
        // instead of its own.
        ASSERT_EQ(::fstatat(fd, entry.name.data(), &own, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(entry.info.st_ino, own.st_ino) << entry.name.data();
        EXPECT_EQ(entry.info.st_mode, own.st_mode) << entry.name.data();
        EXPECT_EQ(entry.info.st_size, own.st_size) << entry.name.data();
    });
}

TEST_F(FolderReadTest, TheFilterSkipsOrStopsAndAFailedStatEndsAReadThatAsksSo)
{
    for (int i = 0; i < wide; ++i)
        write("f" + QByteArray::number(i), 1);

    FolderReadOptions skipping;
    // Looks at the first digit after the "f". Skipped are f1, f10 to f19, f100 to f199 and f1000
    // to f1999: 1 + 10 + 100 + 1000 = 1111 names, which leaves 1889.
    skipping.filter = [](const char *name) { return name[1] == '1' ? NameAction::skip : NameAction::keep; };
    const auto kept = readFolder(fd, skipping);
    ASSERT_TRUE(kept);
    const auto seen = counts(*kept);
    EXPECT_FALSE(seen.contains("f1"));
    EXPECT_FALSE(seen.contains("f1999"));
    EXPECT_TRUE(seen.contains("f2999"));
    EXPECT_EQ(kept->size(), wide - 1111);

    FolderReadOptions stopping;
    int asked = 0;
    // The plain counter relies on the filter not being called from two threads at once. The 1500th
    // name stops the read, which then gives no contents at all, not the 1499 kept so far.
    stopping.filter = [&](const char *) { return ++asked == wide / 2 ? NameAction::stop : NameAction::keep; };
    EXPECT_FALSE(readFolder(fd, stopping));
    EXPECT_EQ(asked, wide / 2) << "nothing is read past the stop";

    // An entry that vanishes between the names and their stat data: listed without it, or the
    // whole read refused when asked to stop at a failure.
    for (const bool stopAtFailure : {false, true}) {
        SCOPED_TRACE(stopAtFailure ? "stopping at a failure" : "going on");
        FolderReadOptions vanishing;
        vanishing.stopAtFailure = stopAtFailure;
        vanishing.filter = [&](const char *name) {
            // The name is already read and its stat still to come, so removing the file here makes
            // that stat fail without depending on timing.
            if (!std::strcmp(name, "f7"))
                ::unlinkat(fd, name, 0);
            return NameAction::keep;
        };
        // The round before removed f7, so it is made again to keep the folder at 3000 names.
        write("f7", 1);
        const auto read = readFolder(fd, vanishing);
        if (stopAtFailure) {
            EXPECT_FALSE(read);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), wide);
        read->forEach([](const FolderEntry &entry) {
            // Holds in both directions: f7 has no stat data, and no other entry lost its own.
            EXPECT_EQ(entry.info.st_mode == 0, !std::strcmp(entry.name.data(), "f7")) << entry.name.data();
        });
    }
}

// Names come from one thread while others stat them: entries made and removed meanwhile must
// not make a steady entry vanish or show twice.
TEST_F(FolderReadTest, EntriesChangingDuringTheReadNeitherDropNorDuplicateTheOthers)
{
    for (int i = 0; i < wide; ++i)
        write("steady" + QByteArray::number(i), 1);
    // Declared after what it uses; its destructor asks it to stop and joins, even when an ASSERT
    // returns early, so it ends before TearDown closes fd.
    std::jthread churn([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            const QByteArray name = "churn" + QByteArray::number(i % 500);
            const int made = ::openat(fd, name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (made >= 0)
                ::close(made);
            // Each name goes 250 turns after it was made: churn0 is made at turn 0 and removed at
            // turn 250. Removals in the first 250 turns find nothing, which does no harm.
            const QByteArray gone = "churn" + QByteArray::number((i + 250) % 500);
            ::unlinkat(fd, gone.constData(), 0);
        }
    });
    for (int round = 0; round < 30; ++round) {
        const auto contents = readFolder(fd);
        ASSERT_TRUE(contents);
        const auto seen = counts(*contents);
        int steady = 0;
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            // Applies to the churn names as well: they may be missing, but not listed twice.
            ASSERT_EQ(it.value(), 1) << it.key().toStdString() << " in round " << round;
            steady += it.key().startsWith("steady") ? 1 : 0;
        }
        ASSERT_EQ(steady, wide) << "in round " << round;
        contents->forEach([&](const FolderEntry &entry) {
            // A churn entry may be gone before its stat and have a zero mode, so only steady ones
            // must be regular files.
            if (entry.name.startsWith("steady")) {
                EXPECT_TRUE(S_ISREG(entry.info.st_mode)) << entry.name.data();
            }
        });
    }
}

} // namespace
} // namespace kestrel::ProjectGit
