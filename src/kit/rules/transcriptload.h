#pragma once

#include "kit/model/turnpart.h"

#include <QList>

#include <algorithm>

namespace kestrel {

// Joining a loaded transcript with the parts shown meanwhile (live parts, and the
// client's own copy of a prompt it just sent), so that nothing shows twice.
namespace TranscriptLoad {

// Every loaded part in order, then the current parts the load does not already hold. The loaded
// list is taken as it is (its room too) and grown, so a caller who hands it over copies nothing.
QList<TurnPart> merge(QList<TurnPart> loaded, const QList<TurnPart> &current);

// The room a loaded transcript of `rows` parts is kept in: growing a long row list moves every
// row into fresh memory, so a load leaves space for a long turn's parts to stream in.
inline qsizetype roomFor(qsizetype rows)
{
    return rows + std::max<qsizetype>(1024, rows / 4);
}

} // namespace TranscriptLoad

} // namespace kestrel
