// The in-memory pipe stands in for TCP in the protocol tests, so it must keep the same
// contract: order, no bytes after the end, exactly one end per side.
#include "support/memorytransport.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

struct Ends : ::testing::Test {
    std::unique_ptr<MemoryTransport> a;
    std::unique_ptr<MemoryTransport> b;
    QByteArray received;
    int chunks = 0;
    QList<std::optional<QString>> endsA;
    QList<std::optional<QString>> endsB;

    void SetUp() override
    {
        std::tie(a, b) = makeMemoryPipe();
        a->onClosed = [this](const std::optional<QString> &reason) { endsA.append(reason); };
        b->onBytes = [this](const QByteArray &bytes) {
            EXPECT_TRUE(endsB.isEmpty()) << "bytes after the end";
            received += bytes;
            ++chunks;
        };
        b->onClosed = [this](const std::optional<QString> &reason) { endsB.append(reason); };
    }
};

TEST_F(Ends, DeliversInOrderInChunksOnlyOnceStartedAndNeverFromInsideSend)
{
    b->setChunkSize(3);
    a->start();
    a->send("hello ");
    a->send("world");
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.isEmpty()); // b has not started
    b->start();
    EXPECT_TRUE(received.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 11; }, 1000));
    EXPECT_EQ(received, "hello world");
    EXPECT_EQ(chunks, 4);
}

TEST_F(Ends, CloseEndsBothSidesOnceAfterThePendingBytes)
{
    a->start();
    b->start();
    a->send("last");
    a->close();
    a->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !endsA.isEmpty() && !endsB.isEmpty(); }, 1000));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, "last");
    EXPECT_EQ(endsA, (QList<std::optional<QString>>{std::nullopt}));
    EXPECT_EQ(endsB, (QList<std::optional<QString>>{std::nullopt}));
    EXPECT_FALSE(b->onBytes); // dropped once the end was reported
}

TEST_F(Ends, AFailureReachesBothSidesWithItsReason)
{
    a->start();
    b->start();
    a->fail(QStringLiteral("network down"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !endsA.isEmpty() && !endsB.isEmpty(); }, 1000));
    EXPECT_EQ(endsA.value(0), QStringLiteral("network down"));
    EXPECT_EQ(endsB.value(0), QStringLiteral("network down"));
}

} // namespace
} // namespace kestrel::test
