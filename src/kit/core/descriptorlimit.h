#pragma once

#include <QtGlobal>

namespace kestrel {

// Raises the soft limit on open descriptors to the hard one, so that the machine's own bound,
// not the historical default of 1,024, is where a crowd of links stops. Returns the soft
// limit in force afterwards. The limit it found is kept for the children (below).
qint64 raiseDescriptorLimit();

// In a child between fork and exec (a QProcess child modifier): puts back the soft limit this
// process had before it raised it, so that OpenCode, git and the programs they start get the
// limit the user gave rather than Kestrel's. Only async-signal-safe calls; nothing to do when
// the limit was never raised.
void restoreDescriptorLimitInChild();

} // namespace kestrel
