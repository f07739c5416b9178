#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// Git working copies found under a few usual folders of the home folder, so a device can
// pick a project OpenCode has not seen yet. A scan runs on the background pool and is kept
// for a minute; callers that ask while one runs share it. Main thread only.
class RepoDiscovery {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds cacheLife{60};
    // Below a root, working copies are found down to this depth (the root's great-grandchildren).
    static constexpr int maxDepth = 2;
    static const QStringList &roots();     // inside the home folder, scanned in this order
    static const QStringList &skipNames(); // never descended into

    explicit RepoDiscovery(QString home, Clock clock = &std::chrono::steady_clock::now);

    // Over the user's home folder.
    static RepoDiscovery &shared();

    // Absolute paths of the working copies; from the cache while it is fresh. Safe to await
    // past the object's end.
    QCoro::Task<QStringList> discover();

    // Appends the working copies at or below `folder`; never enters one.
    static void scan(const QString &folder, int depth, QStringList &found);

private:
    struct State;

    QString m_home;
    Clock m_clock;
    std::shared_ptr<State> m_state;
};

} // namespace kestrel
