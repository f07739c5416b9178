#include "kit/rules/transcriptload.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace kestrel::TranscriptLoad {

namespace {

bool isUserText(const TurnPart &part)
{
    return part.type == u"user" && part.text.has_value();
}

} // namespace

QList<TurnPart> merge(QList<TurnPart> loaded, const QList<TurnPart> &current)
{
    // An empty pane, as every first load finds it: nothing to look up.
    if (current.isEmpty())
        return loaded;
    QSet<QString> loadedIDs;
    QSet<QString> loadedPrompts;
    const qsizetype count = loaded.size();
    for (const TurnPart &part : std::as_const(loaded)) {
        if (part.id)
            loadedIDs.insert(*part.id);
        if (isUserText(part))
            loadedPrompts.insert(*part.text);
    }

    auto alreadyLoaded = [&](const TurnPart &part) {
        if (part.id)
            return loadedIDs.contains(*part.id);
        // The prompt this client sent has no id until OpenCode echoes it; its text is
        // the only way to recognise it in the load.
        if (isUserText(part))
            return loadedPrompts.contains(*part.text);
        return std::find(loaded.cbegin(), loaded.cbegin() + count, part) != loaded.cbegin() + count;
    };

    for (const TurnPart &part : current) {
        if (!alreadyLoaded(part))
            loaded.append(part);
    }
    return loaded;
}

} // namespace kestrel::TranscriptLoad
