#pragma once

#include "kit/model/turnpart.h"

#include <QList>

namespace kestrel {

// Joining a loaded transcript with the parts shown meanwhile (live parts, and the
// client's own copy of a prompt it just sent), so that nothing shows twice.
namespace TranscriptLoad {

// Every loaded part in order, then the current parts the load does not already hold.
QList<TurnPart> merge(const QList<TurnPart> &loaded, const QList<TurnPart> &current);

} // namespace TranscriptLoad

} // namespace kestrel
