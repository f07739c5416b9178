#include "kit/core/descriptorlimit.h"

#include <atomic>
#include <limits>

#include <sys/resource.h>

namespace kestrel {

namespace {

// The soft limit found by the last raise; RLIM_INFINITY until one ran. Read in forked children,
// so a plain lock-free value.
std::atomic<rlim_t> s_inherited{RLIM_INFINITY};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

} // namespace

qint64 raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    s_inherited = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

void restoreDescriptorLimitInChild()
{
    const rlim_t inherited = s_inherited.load(std::memory_order_relaxed);
    if (inherited == RLIM_INFINITY)
        return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= inherited)
        return;
    limit.rlim_cur = inherited;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace kestrel
