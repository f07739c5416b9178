// This process started at a low soft limit on open descriptors and raised it as Kestrel does at
// start, for the tests of what its children inherit; the limit and what was recorded of it are
// put back when it goes.
#pragma once

#include "kit/core/descriptorlimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace kestrel::test {

class RaisedFromLowLimit {
public:
    RaisedFromLowLimit()
    {
        if (getrlimit(RLIMIT_NOFILE, &m_before) != 0 || m_before.rlim_max < 512)
            return;
        rlimit low = m_before;
        low.rlim_cur = std::min<rlim_t>(m_before.rlim_max / 2, 256);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        m_low = low.rlim_cur;
        raiseDescriptorLimit();
    }
    ~RaisedFromLowLimit()
    {
        if (m_low == 0)
            return;
        setrlimit(RLIMIT_NOFILE, &m_before);
        raiseDescriptorLimit();
        setrlimit(RLIMIT_NOFILE, &m_before);
    }
    RaisedFromLowLimit(const RaisedFromLowLimit &) = delete;
    RaisedFromLowLimit &operator=(const RaisedFromLowLimit &) = delete;

    // The low limit the process started at; 0 when the hard limit left no room to test.
    qint64 low() const { return qint64(m_low); }

private:
    rlimit m_before{};
    rlim_t m_low = 0;
};

} // namespace kestrel::test
