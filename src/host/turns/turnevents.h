#pragma once

#include "kit/wire/messages.h"

#include <functional>

namespace kestrel {

// Where a turn reports its wire events; called on the main thread, never blocks.
using TurnEmit = std::function<void(const Wire::Event &)>;

} // namespace kestrel
