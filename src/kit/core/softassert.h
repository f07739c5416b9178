#pragma once

#include <QLoggingCategory>

namespace kestrel::detail {
void softAssertFailed(const char *condition, const char *file, int line);
}

// For "cannot happen" inside our own code: logs where, and lets the caller recover.
// Never for input from a peer, a file or the network; those get a proper error.
#define KESTREL_SOFT_ASSERT(cond)                                                                  \
    ((cond) ? true : (::kestrel::detail::softAssertFailed(#cond, __FILE__, __LINE__), false))
