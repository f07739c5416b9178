/*
 * Maps a command's text to the builtin it names by a linear scan of a fixed table, and yields
 * nothing for other text.
 */
#include "host/turns/turnbackend.h"

namespace kestrel {

std::optional<TurnBackend::Builtin> TurnBackend::builtinFromText(QStringView text)
{
    static const std::pair<QStringView, Builtin> names[] = {{u"summarize", Builtin::summarize},
                                                             {u"share", Builtin::share},
                                                             {u"unshare", Builtin::unshare},
                                                             {u"undo", Builtin::undo},
                                                             {u"redo", Builtin::redo}};
    for (const auto &[name, builtin] : names) {
        // The comparison is exact and case-sensitive: "undo" gives Builtin::undo, while "Undo",
        // "/undo" or an empty text matches no row.
        if (text == name)
            return builtin;
    }
    return std::nullopt;
}

} // namespace kestrel
