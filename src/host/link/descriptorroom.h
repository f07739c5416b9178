#pragma once

#include "kit/core/descriptorlimit.h"

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace kestrel {

// Whether the process may open one more link and still keep a reserve of descriptors below its
// soft limit for everything else it opens (threads' wake-up pipes, child processes' pipes,
// files): a crowd of links that takes the last descriptor makes the next thread start abort
// the process. Counting the open descriptors costs a walk of /proc/self/fd, so the count is
// taken afresh only every so often and moved by the links opened and closed in between.
class DescriptorRoom {
public:
    struct Figures {
        qint64 limit = 0; // the soft limit
        qint64 open = 0;  // descriptors open now
    };
    using Probe = std::function<Figures()>;

    // What the reserve is for a limit: an eighth of it, and never below 128.
    static qint64 reserveFor(qint64 limit);
    // The process's own figures.
    static Figures measure();

    explicit DescriptorRoom(Probe probe = &DescriptorRoom::measure);

    // Whether a link may be taken now (its descriptor, already open, counted in); when it may,
    // it is counted until linkClosed().
    bool admitLink();
    void linkClosed();
    // Links counted as open.
    qint64 links() const { return m_links; }
    // The open descriptors as last measured and moved since.
    qint64 estimate() const { return m_measured.open + (m_links - m_linksAtMeasure); }
    qint64 limit() const { return m_measured.limit; }

private:
    void measureIfStale();

    Probe m_probe;
    Figures m_measured;
    qint64 m_links = 0;
    qint64 m_linksAtMeasure = 0;
    qint64 m_changesSinceMeasure = 0;
    bool m_measuredOnce = false;
    std::chrono::steady_clock::time_point m_measuredAt;
};

} // namespace kestrel
