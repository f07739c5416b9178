/*
 * Reaches a whole group by passing kill() its negated leader id; signal 0 only probes.
 */
#include "kit/core/processgroup.h"

#include <csignal>

namespace kestrel::ProcessGroup {

bool signal(qint64 leader, int signal) { return leader > 1 && ::kill(pid_t(-leader), signal) == 0; }

bool lives(qint64 leader) { return signal(leader, 0); }

} // namespace kestrel::ProcessGroup
