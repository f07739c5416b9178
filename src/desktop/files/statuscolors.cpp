/*
 * Maps a file's state to one of the shared adaptive colours, from a status word or from an enum
 * value; light or dark is resolved later by the caller.
 */
#include "desktop/files/statuscolors.h"

namespace kestrel {

AdaptiveColor StatusColors::ofEntry(const std::optional<QString> &status)
{
    // An empty optional equals none of these words and falls through to the faint colour.
    if (status == u"added" || status == u"untracked")
        return DesignColors::success;
    if (status == u"deleted" || status == u"conflicted")
        return DesignColors::danger;
    if (status == u"modified" || status == u"renamed")
        return DesignColors::warning;
    return DesignColors::textFaint;
}

AdaptiveColor StatusColors::ofChange(ChangesModel::Status status)
{
    switch (status) {
    case ChangesModel::Status::added: return DesignColors::success;
    case ChangesModel::Status::deleted: return DesignColors::danger;
    case ChangesModel::Status::modified: break;
    }
    return DesignColors::textMuted;
}

} // namespace kestrel
