#include "host/link/descriptorroom.h"

#include "kit/core/procfs.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

namespace kestrel {

namespace {

// The count is taken afresh once links have come or gone half as many times as the estimate
// leaves room for, so a walk of a long descriptor table is rare far from the limit and frequent
// near it; never fewer changes than the first, nor more than the second, go uncounted.
constexpr qint64 minChangesPerMeasure = 32;
constexpr qint64 maxChangesPerMeasure = 4096;
// Links come and go by the estimate exactly; only the process's other descriptors drift from it.
constexpr qint64 recountBeforeRefusal = 16;
constexpr std::chrono::milliseconds minWalkInterval{20};
// A refusal on a count older than this counts again: a link that tries again now and then (a
// phone) is not refused on descriptors that went while nothing else came or went.
constexpr std::chrono::milliseconds refusalCountAge{250};

} // namespace

qint64 DescriptorRoom::reserveFor(qint64 limit) { return std::max<qint64>(128, limit / 8); }

DescriptorRoom::Figures DescriptorRoom::measure()
{
    Figures figures;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.limit = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
    figures.open = ProcFs().descriptorCount(::getpid()).value_or(0);
    return figures;
}

DescriptorRoom::DescriptorRoom(Probe probe) : m_probe(std::move(probe)) {}

void DescriptorRoom::measureIfStale()
{
    const auto now = std::chrono::steady_clock::now();
    if (m_measuredOnce && m_changesSinceMeasure < maxChangesPerMeasure) {
        const qint64 room = m_measured.limit - reserveFor(m_measured.limit) - estimate();
        if (m_changesSinceMeasure < std::clamp(room / 2, minChangesPerMeasure, maxChangesPerMeasure))
            return;
        // Under a crowd that churns near the limit the walk would come every few dozen links:
        // the links are counted exactly, and the rest drift little between walks.
        if (now - m_measuredAt < minWalkInterval)
            return;
    }
    m_measuredAt = now;
    m_measured = m_probe();
    m_linksAtMeasure = m_links;
    m_changesSinceMeasure = 0;
    m_measuredOnce = true;
}

bool DescriptorRoom::admitLink()
{
    measureIfStale();
    const qint64 allowed = m_measured.limit - reserveFor(m_measured.limit);
    // The new link's descriptor is open already: a fresh count holds it, the estimate not yet.
    const auto openWithLink = [this] { return estimate() + (m_changesSinceMeasure == 0 ? 0 : 1); };
    if (openWithLink() > allowed && m_changesSinceMeasure != 0
        && (m_changesSinceMeasure >= recountBeforeRefusal
            || std::chrono::steady_clock::now() - m_measuredAt >= refusalCountAge)) {
        // An estimate that has moved a while, or grown old, is not enough to refuse on: count
        // again. Not for every newcomer, though: at the limit each would walk the whole table.
        m_changesSinceMeasure = maxChangesPerMeasure;
        measureIfStale();
    }
    const bool counted = m_changesSinceMeasure == 0; // the count just taken holds this descriptor
    if (m_measured.limit > 0 && openWithLink() > allowed) {
        // The refused link's descriptor closes now; the next newcomer's is not counted. Each
        // refusal counts as a change, so a crowd refused at the limit brings the next count.
        if (counted)
            --m_measured.open;
        ++m_changesSinceMeasure;
        return false;
    }
    ++m_links;
    ++m_changesSinceMeasure;
    if (counted)
        ++m_linksAtMeasure;
    return true;
}

void DescriptorRoom::linkClosed()
{
    m_links = std::max<qint64>(m_links - 1, 0);
    ++m_changesSinceMeasure;
}

} // namespace kestrel
