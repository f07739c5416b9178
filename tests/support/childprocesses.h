#pragma once

#include <QList>

#include <gtest/gtest.h>

#include <chrono>

namespace kestrel::test {

// Process ids of this process's children that still run (exited ones awaiting reaping do not count).
QList<qint64> runningChildren();

// Spins the event loop until every child has ended or the time is up; returns those left.
QList<qint64> waitForNoChildren(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Fails the run when a test left a child process running.
class NoChildrenLeft : public ::testing::Environment {
public:
    void TearDown() override;
};

} // namespace kestrel::test
