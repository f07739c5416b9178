/*
 * Checks how typed text is read as a slash command. One function splits the text into a name and
 * arguments, one accepts that split if the name is in a given list, and one returns the name while
 * it is still being typed. Each test walks a local table and compares optional results, so "not a
 * command" (nullopt) stays distinct from a command whose name or arguments are empty.
 */
#include "kit/rules/slashinput.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Parsed = SlashInput::Parsed;

// The ends are trimmed before the split, so a lone "/" gives nullopt even with blanks around it,
// while "/ foo" still has text after the slash and gives an empty name. Blanks around the
// arguments go but inner ones stay: "/review  src  lib" yields "src  lib".
TEST(SlashInput, ParseSplitsNameFromArguments)
{
    struct Case {
        QString text;
        std::optional<Parsed> expected;
    };
    const Case cases[] = {
        {QStringLiteral("/"), std::nullopt},
        {QStringLiteral("  /  "), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("review"), std::nullopt},
        {QStringLiteral("x /review"), std::nullopt},
        {QStringLiteral("  /review \n"), Parsed{QStringLiteral("review"), {}}},
        {QStringLiteral("/review src  "), Parsed{QStringLiteral("review"), QStringLiteral("src")}},
        {QStringLiteral("/review  src  lib"), Parsed{QStringLiteral("review"), QStringLiteral("src  lib")}},
        {QStringLiteral("/review\nfirst line\nsecond line\n"),
         Parsed{QStringLiteral("review"), QStringLiteral("first line\nsecond line")}},
        {QStringLiteral("/review\tsrc"), Parsed{QStringLiteral("review\tsrc"), {}}},
        {QStringLiteral("/ foo"), Parsed{QString(), QStringLiteral("foo")}},
        {QStringLiteral("/a"), Parsed{QStringLiteral("a"), {}}},
        // A Windows line break still ends the name.
        {QStringLiteral("/review\r\nsrc"), Parsed{QStringLiteral("review"), QStringLiteral("src")}},
        // A slash with a combining mark is one character that is not "/".
        {QStringLiteral("/\u0301review"), std::nullopt},
        {QStringLiteral("/\u0301"), std::nullopt},
        // Unicode white space is trimmed, but only a space or line feed separates.
        {QStringLiteral("\u3000/r\u00A0x\u2029"), Parsed{QStringLiteral("r\u00A0x"), {}}},
        {QStringLiteral("/caf\u00E9 d\u00E9j\u00E0"), Parsed{QStringLiteral("caf\u00E9"), QStringLiteral("d\u00E9j\u00E0")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SlashInput::parse(c.text), c.expected);
    }
}

// The name must equal a listed one in full and in case, so "/revie" and "/Review src" both fail.
TEST(SlashInput, MatchAcceptsOnlyKnownNamesExactly)
{
    const QList<AgentCommand> commands{AgentCommand{QStringLiteral("init")}, AgentCommand{QStringLiteral("review")}};
    // With an empty name in the list "/ foo" matches, so the list alone decides and an empty name
    // is not refused as such.
    const QList<AgentCommand> withEmptyName{AgentCommand{QString()}};
    struct Case {
        QString text;
        QList<AgentCommand> commands;
        std::optional<Parsed> expected;
    };
    const Case cases[] = {
        {QStringLiteral("/review src"), commands, Parsed{QStringLiteral("review"), QStringLiteral("src")}},
        {QStringLiteral(" /init "), commands, Parsed{QStringLiteral("init"), {}}},
        {QStringLiteral("/Review src"), commands, std::nullopt},
        {QStringLiteral("/revie"), commands, std::nullopt},
        {QStringLiteral("review"), commands, std::nullopt},
        {QStringLiteral("/review"), {}, std::nullopt},
        {QStringLiteral("/ foo"), commands, std::nullopt},
        {QStringLiteral("/ foo"), withEmptyName, Parsed{QString(), QStringLiteral("foo")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SlashInput::match(c.text, c.commands), c.expected);
    }
}

// Leading blanks are skipped, but a trailing space or line feed counts, because it ends the name:
// "/rev " gives nullopt here although parsing would trim it. A bare "/" gives an empty string, not
// nullopt, since a name has been started.
TEST(SlashInput, PartialIsTheNameStillBeingTyped)
{
    struct Case {
        QString text;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("/"), QString()},
        {QStringLiteral("/rev"), QStringLiteral("rev")},
        {QStringLiteral("  /rev"), QStringLiteral("rev")},
        {QStringLiteral("/rev "), std::nullopt},
        {QStringLiteral("/rev\n"), std::nullopt},
        {QStringLiteral("/rev\r\n"), std::nullopt},
        {QStringLiteral("/rev src"), std::nullopt},
        {QStringLiteral("/rev\t"), QStringLiteral("rev\t")},
        {QStringLiteral("rev"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SlashInput::partial(c.text), c.expected);
    }
}

} // namespace
} // namespace kestrel
