#pragma once

#include "desktop/files/changesmodel.h"
#include "desktop/style/designcolors.h"

#include <QString>

#include <optional>

namespace kestrel {

// The colours the inspector's tabs give a file's state, side by side so they stay one family.
namespace StatusColors {

// A Files tab row by its git status word, taken exactly: added and untracked, deleted and
// conflicted, modified and renamed; faint for no word or any other.
AdaptiveColor ofEntry(const std::optional<QString> &status);

// A Changes tab row: added and deleted as in the Files tab; a modified file stays in the muted
// text colour, the list being all changes.
AdaptiveColor ofChange(ChangesModel::Status status);

} // namespace StatusColors

} // namespace kestrel
