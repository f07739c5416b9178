#include "host/opencode/v2/opencodeeventsv2.h"

namespace kestrel {

QList<QJsonObject> OpenCodeEventsV2::translate(const QJsonObject &event) { return {event}; }

} // namespace kestrel
