/*
 * Turns a transcript part into a short label and dresses that label for a running turn.
 * activityLabel goes by the part's type, then by the tool's name, and falls back on
 * capitalizedWords. The WorkingIndicator functions keep no state: the caller passes in the elapsed
 * seconds each time.
 */
#include "desktop/state/activity.h"


#include <cmath>

namespace kestrel {

// Only white space starts a new word: "web-fetch NOW" becomes "Web-fetch Now".
QString capitalizedWords(const QString &text)
{
    QString out = text.toLower();
    bool wordStart = true;
    for (QChar &c : out) {
        if (c.isSpace()) {
            wordStart = true;
        } else {
            if (wordStart)
                c = c.toUpper();
            wordStart = false;
        }
    }
    return out;
}

std::optional<QString> activityLabel(const TurnPart &part)
{
    if (part.type == u"reasoning")
        return QStringLiteral("Thinking");
    if (part.type == u"text")
        return QStringLiteral("Writing");
    if (part.type != u"tool")
        return std::nullopt;
    if (!part.tool)
        return QStringLiteral("Working");
    const QString &tool = *part.tool;
    if (tool == u"read")
        return QStringLiteral("Reading files");
    if (tool == u"edit" || tool == u"write" || tool == u"patch")
        return QStringLiteral("Editing files");
    if (tool == u"bash")
        return QStringLiteral("Running a command");
    if (tool == u"glob" || tool == u"grep" || tool == u"find")
        return QStringLiteral("Searching the project");
    if (tool == u"webfetch" || tool == u"websearch")
        return QStringLiteral("Searching the web");
    if (tool == u"task" || tool == u"subagent") {
        const QString description =
            part.subagent ? part.subagent->description.value_or(QString()) : QString();
        // A missing subagent and an empty description both end in the general label.
        if (!description.isEmpty())
            return QStringLiteral("Subagent: ") + description;
        return QStringLiteral("Running a subagent");
    }
    return capitalizedWords(tool);
}

namespace WorkingIndicator {

// Each limit belongs to the later note: exactly 10 seconds already reads "still going".
QString statusText(const QString &activity, double elapsed)
{
    if (elapsed < 10)
        return activity;
    if (elapsed < 20)
        return activity + QStringLiteral(", still going");
    if (elapsed < 45)
        return activity + QStringLiteral(", this one's taking a while");
    return activity + QStringLiteral(", still working. Stop is available");
}

double pulse(double elapsed)
{
    double phase = std::fmod(elapsed, cycleSeconds) / cycleSeconds;
    // fmod keeps the sign of its first argument, so a negative time is brought back into the
    // cycle: -0.45 s gives -0.25, then 0.75.
    if (phase < 0)
        phase += 1;
    // Both ramps start fast and ease out. At 0.09 s the phase is 0.05 and s is 0.5, so the opacity
    // is 0.3 + 0.7 * 0.9375, about 0.96.
    if (phase < 0.1) {
        const double s = 1 - phase / 0.1;
        return 0.3 + 0.7 * (1 - std::pow(s, 4));
    }
    if (phase < 0.25)
        return 1.0;
    // The fall mirrors the rise over 0.4 of the cycle and ends at 0.3, where the rest and the next
    // rise begin, so the dot never jumps.
    if (phase < 0.65) {
        const double s = 1 - (phase - 0.25) / 0.4;
        return 1 - 0.7 * (1 - std::pow(s, 4));
    }
    return 0.3;
}

QString accessibleText(const QString &activity)
{
    return QStringLiteral("Working: ") + activity;
}

} // namespace WorkingIndicator

} // namespace kestrel
