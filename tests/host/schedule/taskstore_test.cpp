#include "host/schedule/taskstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// Writes handed to the store's thread and writes made at once meet on the same files: whatever
// order the two threads reach the disk in, each file ends with the newest bytes given for it.
TEST(TaskStore, TheNewestChangeOfEachTaskWins)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"tasks"_s);
    TaskStore store(folder);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 20; ++i)
            store.writeLater(round, "later " + QByteArray::number(i));
        ASSERT_TRUE(store.write(round, "now").ok());
        store.waitForWrites();
        EXPECT_EQ(contents(folder + u'/' + QString::number(round) + u".json"_s), "now");
    }

    // A removal made at once is not undone by a write handed over before it.
    store.writeLater(7, "late");
    ASSERT_TRUE(store.remove(7).ok());
    store.waitForWrites();
    EXPECT_FALSE(QFile::exists(folder + u"/7.json"_s));

    // Handed over last, written last.
    ASSERT_TRUE(store.write(8, "first").ok());
    store.writeLater(8, "second");
    store.waitForWrites();
    EXPECT_EQ(contents(folder + u"/8.json"_s), "second");
}

TEST(TaskStore, ReadsItsOwnNamesInKeyOrderAndLeavesTheRest)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"tasks"_s);
    {
        TaskStore store(folder);
        for (const qint64 key : {10, 2, 1})
            ASSERT_TRUE(store.write(key, "task " + QByteArray::number(key)).ok());
    }
    for (const char *name : {"07.json", "-1.json", "x.json", "3.txt", ".4.json.kestrel-Ab3dE9"}) {
        QFile other(folder + u'/' + QString::fromUtf8(name));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("other");
    }
    TaskStore store(folder);
    const QList<TaskStore::Entry> entries = store.read();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].key, 1);
    EXPECT_EQ(entries[1].key, 2);
    EXPECT_EQ(entries[2].key, 10);
    EXPECT_EQ(entries[2].bytes, "task 10");
    EXPECT_EQ(store.nextKey(), 11);
    EXPECT_FALSE(QFile::exists(folder + u"/.4.json.kestrel-Ab3dE9"_s)) << "an interrupted write's temporary goes";
    EXPECT_TRUE(QFile::exists(folder + u"/07.json"_s)) << "names the store never gives stay";
}

} // namespace
} // namespace kestrel
