#pragma once

#include <QtGlobal>

namespace kestrel::ProcessGroup {

// A child that leads a process group of its own (it called setpgid or setsid before its
// exec) takes what it starts with it: a signal to the group reaches them all. Both refuse an
// id of init or below, which kill() would take as this process's own group or as every
// process there is.

// Sends `signal` to every process of the group `leader` leads; whether it reached any.
bool signal(qint64 leader, int signal);
// Whether any process of the group is left.
bool lives(qint64 leader);

} // namespace kestrel::ProcessGroup
