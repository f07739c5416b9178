/*
 * Grades a permission request by its kind, and for edits and shell commands also by the text of
 * its patterns. Kinds must match exactly, while patterns are joined and lower-cased first. A
 * missing or unlisted kind is medium.
 */
#include "kit/rules/permissionrisk.h"

namespace kestrel {

QLatin1StringView PermissionRisk::name() const
{
    switch (m_grade) {
    case low: return QLatin1StringView("low");
    case medium: return QLatin1StringView("medium");
    case high: return QLatin1StringView("high");
    }
    return QLatin1StringView("medium");
}

std::optional<PermissionRisk> PermissionRisk::fromName(QAnyStringView name)
{
    // Compares against name(), so the spellings live in one place.
    for (const Grade grade : {low, medium, high}) {
        if (name == PermissionRisk(grade).name())
            return PermissionRisk(grade);
    }
    return std::nullopt;
}

PermissionRisk PermissionRisk::classify(const std::optional<QString> &permission, const QStringList &patterns)
{
    if (!permission)
        return medium;
    const QString &kind = *permission;
    const QString text = patterns.join(u' ').toLower();
    auto kindIsOneOf = [&](std::initializer_list<const char *> kinds) {
        for (const char *k : kinds) {
            if (kind == QLatin1StringView(k))
                return true;
        }
        return false;
    };

    if (kindIsOneOf({"read", "glob", "grep", "list", "lsp"}))
        return low;
    // ".." anywhere in the joined patterns, as in "../notes.txt", raises an edit from low to high.
    if (kindIsOneOf({"edit", "write", "patch"}))
        return text.contains(QLatin1StringView("..")) ? high : low;
    if (kindIsOneOf({"external_directory", "webfetch", "websearch"}))
        return high;
    if (kind == QLatin1StringView("bash")) {
        // Risky substrings go before harmless beginnings: "git status && sudo ls" is high although
        // it starts with "git status".
        for (const QLatin1StringView risky : riskyCommands) {
            if (text.contains(risky))
                return high;
        }
        for (const QLatin1StringView harmless : harmlessPrefixes) {
            if (text.startsWith(harmless))
                return low;
        }
        return medium;
    }
    return medium;
}

} // namespace kestrel
