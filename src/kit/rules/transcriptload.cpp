#include "kit/rules/transcriptload.h"

#include <QSet>

namespace kestrel::TranscriptLoad {

namespace {

bool isUserText(const TurnPart &part)
{
    return part.type == u"user" && part.text.has_value();
}

} // namespace

QList<TurnPart> merge(const QList<TurnPart> &loaded, const QList<TurnPart> &current)
{
    QSet<QString> loadedIDs;
    QSet<QString> loadedPrompts;
    for (const TurnPart &part : loaded) {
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
        return loaded.contains(part);
    };

    QList<TurnPart> merged = loaded;
    for (const TurnPart &part : current) {
        if (!alreadyLoaded(part))
            merged.append(part);
    }
    return merged;
}

} // namespace kestrel::TranscriptLoad
