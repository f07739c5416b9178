/*
 * Checks how a loaded transcript is merged with the parts already at hand: the loaded list comes
 * first and unchanged, followed by those current parts it lacks, in their own order. A current
 * part counts as already loaded through its id, through its text if it is a user prompt without an
 * id, or else through equality of the whole part.
 */
#include "kit/rules/transcriptload.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// The id has no default, so every call states whether the part has one. An omitted text is
// nullopt, which differs from an empty string.
TurnPart part(const char *type, std::optional<QString> id, std::optional<QString> text = std::nullopt)
{
    TurnPart p{QString::fromUtf8(type)};
    p.id = std::move(id);
    p.text = std::move(text);
    return p;
}

TEST(TranscriptLoad, KeepsTheLoadAndAppendsWhatItLacks)
{
    const TurnPart loadedPrompt = part("user", QStringLiteral("u1"), QStringLiteral("fix the build"));
    const TurnPart loadedAnswer = part("text", QStringLiteral("t1"), QStringLiteral("Done."));
    TurnPart loadedTool = part("tool", std::nullopt);
    loadedTool.tool = QStringLiteral("bash");
    TurnPart otherTool = loadedTool;
    // Differs from the loaded tool part in status alone, so it is kept only if the comparison
    // looks at that field too.
    otherTool.status = QStringLiteral("running");

    // Shares id "t1" with the loaded answer but has other text, so the expected list shows which
    // version survived.
    const TurnPart newerAnswer = part("text", QStringLiteral("t1"), QStringLiteral("Done, and more."));
    const TurnPart liveAnswer = part("text", QStringLiteral("t2"), QStringLiteral("Next"));
    // The loaded prompt has id "u1" and this one has none, so comparing whole parts would keep
    // both and show the prompt twice.
    const TurnPart sentPrompt = part("user", std::nullopt, QStringLiteral("fix the build"));
    const TurnPart otherPrompt = part("user", std::nullopt, QStringLiteral("fix the build "));
    const TurnPart textlessUser = part("user", std::nullopt);
    const TurnPart idLessText = part("text", std::nullopt, QStringLiteral("fix the build"));

    struct Case {
        const char *name;
        QList<TurnPart> loaded;
        QList<TurnPart> current;
        QList<TurnPart> expected;
    };
    const Case cases[] = {
        {"nothing loaded", {}, {liveAnswer, sentPrompt}, {liveAnswer, sentPrompt}},
        {"nothing current", {loadedPrompt, loadedAnswer}, {}, {loadedPrompt, loadedAnswer}},
        {"loaded version wins by id", {loadedPrompt, loadedAnswer}, {newerAnswer}, {loadedPrompt, loadedAnswer}},
        {"unknown id kept after the load", {loadedAnswer}, {liveAnswer, newerAnswer}, {loadedAnswer, liveAnswer}},
        {"own prompt recognised by its text", {loadedPrompt, loadedAnswer}, {sentPrompt, liveAnswer},
         {loadedPrompt, loadedAnswer, liveAnswer}},
        {"prompt text must match exactly", {loadedPrompt}, {otherPrompt}, {loadedPrompt, otherPrompt}},
        {"a text part is not a prompt", {loadedPrompt}, {idLessText}, {loadedPrompt, idLessText}},
        {"textless user part needs an equal one", {loadedPrompt, textlessUser}, {textlessUser}, {loadedPrompt, textlessUser}},
        {"textless user part kept otherwise", {loadedPrompt}, {textlessUser}, {loadedPrompt, textlessUser}},
        {"identical id-less parts all dropped", {loadedTool}, {loadedTool, loadedTool}, {loadedTool}},
        {"identical id-less parts all kept", {loadedAnswer}, {loadedTool, loadedTool}, {loadedAnswer, loadedTool, loadedTool}},
        {"id-less parts compare every field", {loadedTool}, {otherTool}, {loadedTool, otherTool}},
    };
    // A loaded part is not used up by a match: one loaded tool part drops two equal current ones.
    // Current parts are not compared with each other either, so both stay when the load has no
    // equal.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptLoad::merge(c.loaded, c.current), c.expected);
    }
}

} // namespace
} // namespace kestrel
