/*
 * Fixes the grading of permission requests into low, medium and high, and the text names of those
 * grades. Grading looks at the kind first; for file changes and shell commands the patterns can
 * then change the result. The second test checks that a name leads back to its grade and that near
 * misses are refused.
 */
#include "kit/rules/permissionrisk.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(PermissionRisk, GradesByKindAndPatterns)
{
    struct Case {
        std::optional<QString> kind;
        QStringList patterns;
        PermissionRisk expected;
    };
    const auto bash = std::optional<QString>(QStringLiteral("bash"));
    // An absent or unknown kind is medium whatever its patterns say, even "rm -rf /", and kinds
    // are case-sensitive, so "Read" counts as unknown. Reading kinds stay low even for
    // "../secret", while for edit, write and patch one ".." in any pattern raises the grade to
    // high. Shell text is matched without regard to case. There a high sign outranks a low start:
    // "git status" is low, but "git status && rm file" is high. Patterns are judged together, so
    // "npm" and "publish" as two entries are high.
    const Case cases[] = {
        {std::nullopt, {}, PermissionRisk::medium},
        {std::nullopt, {QStringLiteral("rm -rf /")}, PermissionRisk::medium},
        {QStringLiteral("read"), {}, PermissionRisk::low},
        {QStringLiteral("lsp"), {}, PermissionRisk::low},
        {QStringLiteral("grep"), {QStringLiteral("../secret")}, PermissionRisk::low},
        {QStringLiteral("edit"), {}, PermissionRisk::low},
        {QStringLiteral("edit"), {QStringLiteral("src/a.c")}, PermissionRisk::low},
        {QStringLiteral("write"), {QStringLiteral("../../etc/hosts")}, PermissionRisk::high},
        {QStringLiteral("patch"), {QStringLiteral("a/.."), QStringLiteral("b")}, PermissionRisk::high},
        {QStringLiteral("webfetch"), {}, PermissionRisk::high},
        {QStringLiteral("websearch"), {QStringLiteral("weather")}, PermissionRisk::high},
        {QStringLiteral("external_directory"), {QStringLiteral("/tmp/*")}, PermissionRisk::high},
        {QStringLiteral("ls"), {}, PermissionRisk::medium},
        {QStringLiteral("Read"), {}, PermissionRisk::medium},
        {QStringLiteral("task"), {QStringLiteral("sudo")}, PermissionRisk::medium},
        {bash, {}, PermissionRisk::medium},
        {bash, {QStringLiteral("git status")}, PermissionRisk::low},
        {bash, {QStringLiteral("git status && rm file")}, PermissionRisk::high},
        {bash, {QStringLiteral("git log > /tmp/out")}, PermissionRisk::high},
        {bash, {QStringLiteral("ls -la")}, PermissionRisk::low},
        {bash, {QStringLiteral("lsof -i")}, PermissionRisk::low},
        {bash, {QStringLiteral("cat")}, PermissionRisk::medium},
        {bash, {QStringLiteral("Cat README.md")}, PermissionRisk::low},
        {bash, {QStringLiteral("SUDO make install")}, PermissionRisk::high},
        {bash, {QStringLiteral("terraform apply")}, PermissionRisk::high},
        {bash, {QStringLiteral("echo libcurl")}, PermissionRisk::high},
        {bash, {QStringLiteral("rmdir build")}, PermissionRisk::medium},
        {bash, {QStringLiteral("npm"), QStringLiteral("publish")}, PermissionRisk::high},
        {bash, {QStringLiteral("ssh host")}, PermissionRisk::high},
        {bash, {QStringLiteral("kill 42")}, PermissionRisk::high},
        {bash, {QStringLiteral("git reset --hard HEAD")}, PermissionRisk::high},
        {bash, {QStringLiteral("git reset HEAD")}, PermissionRisk::medium},
        {bash, {QStringLiteral("npm run build")}, PermissionRisk::medium},
    };
    for (const Case &c : cases) {
        // The placeholder keeps an absent kind apart from an empty one in the failure message.
        SCOPED_TRACE(QString(c.kind.value_or(QStringLiteral("<absent>")) + u' ' + c.patterns.join(u'|')).toStdString());
        EXPECT_EQ(PermissionRisk::classify(c.kind, c.patterns).name(), c.expected.name());
    }
}

TEST(PermissionRisk, NamesRoundTripExactly)
{
    for (const auto grade : {PermissionRisk::low, PermissionRisk::medium, PermissionRisk::high}) {
        const PermissionRisk risk(grade);
        // The lookup returns an optional, and an empty one never equals a grade, so an unknown
        // name fails here too.
        EXPECT_EQ(PermissionRisk::fromName(risk.name()), risk);
    }
    // Names are matched exactly, with no case folding or trimming, unlike the shell commands
    // above.
    for (const char *name : {"High", "", "LOW", " low", "severe"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PermissionRisk::fromName(QString::fromUtf8(name)).has_value());
    }
}

} // namespace
} // namespace kestrel
