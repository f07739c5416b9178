#pragma once

#include "host/opencode/opencodeadapter.h"

#include <QString>

#include <optional>

namespace kestrel::adapterpaths {

// An id or name from a client as one percent-encoded path segment. An empty value, "." or
// ".." would still name another route once the server resolves the path, so they are refused.
std::optional<QString> segment(const QString &id);

// The failure for a value `segment` refused, reported on the route it was meant for.
AdapterError invalidSegment(const QString &route);

// One value of a query, percent-encoded so that "&", "=", "+", "#" and the like stay inside it.
QString queryValue(const QString &value);

} // namespace kestrel::adapterpaths
