/*
 * Classifies a transcript row, taking an explicit sub-agent link before the tool name.
 */
#include "kit/model/turnpart.h"

namespace kestrel {

bool TurnPart::isSubagent() const
{
    if (subagent)
        return true;
    return type == u"tool" && tool && (*tool == u"task" || *tool == u"subagent");
}

} // namespace kestrel
