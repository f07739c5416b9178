#pragma once

#include <QJsonObject>
#include <QList>

namespace kestrel {

// Rewrites the events of one v2 event stream into the v1 shape ("type" and "properties") the
// rest of the program reads. One instance per stream: it remembers what earlier events said
// (models by message, tool names, inputs and metadata by call, compactions), so it is never
// shared between streams.
//
// Until the v2 client is built this passes every event through unchanged, which is what it
// does with any event it does not understand.
class OpenCodeEventsV2 {
public:
    QList<QJsonObject> translate(const QJsonObject &event);
};

} // namespace kestrel
