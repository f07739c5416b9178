#pragma once

#include <QString>

namespace kestrel {

// The version text of this build: "<version> build <number>", "?" for a part the build left empty.
QString appVersion();

} // namespace kestrel
