#include "kit/model/attachment.h"

#include "kit/core/graphemes.h"

namespace kestrel {

qint64 Attachment::estimatedBytes() const
{
    // Split so the product cannot overflow: 3q + ⌊3r/4⌋ equals ⌊3(4q + r)/4⌋.
    const qint64 characters = graphemeCount(data);
    return characters / 4 * 3 + characters % 4 * 3 / 4;
}

} // namespace kestrel
