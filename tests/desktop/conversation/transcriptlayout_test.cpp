/*
 * Checks the rules that turn a conversation's parts into what the transcript shows: row
 * identities, spacing, closing sections, titles, links and status. The functions under test take
 * plain values, so parts are built by hand and no window or server is needed. The reasoning block
 * is the exception in that it keeps state: its tests pass in the times themselves and depend on
 * the order of calls.
 */
#include "desktop/conversation/partrows.h"
#include "desktop/conversation/reasoning.h"
#include "desktop/conversation/subagent.h"
#include "desktop/state/transcriptlayout.h"

#include <QSet>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
namespace TL = TranscriptLayout;

// Builds a part with just a type and an id; the other fields keep their defaults and are set by
// the tests that need them.
TurnPart row(const QString &type, std::optional<QString> id = {})
{
    TurnPart p;
    p.type = type;
    p.id = std::move(id);
    return p;
}

// A row keeps its own id if no earlier row has it; otherwise its name is made from its index. The
// second "a" stands at index 2 and becomes row-2, and the user row without an id at index 3
// becomes row-3.
TEST(TranscriptLayout, RowIdentitiesAreDistinctAndKeepTheFirstOwner)
{
    const QList<TurnPart> rows{row(u"text"_s, u"a"_s), row(u"tool"_s, u"row-4"_s), row(u"text"_s, u"a"_s),
                               row(u"user"_s), row(u"text"_s, u"b"_s)};
    const QStringList ids = TL::rowIDs(rows);
    EXPECT_EQ(ids, (QStringList{u"a"_s, u"row-4"_s, u"row-2"_s, u"row-3"_s, u"b"_s}));
    // An id that looks like a generated one cannot make two rows share identity.
    const QList<TurnPart> tricky{row(u"text"_s, u"row-1"_s), row(u"text"_s)};
    // The row at index 1 has no id and would be named row-1, which the row before it already owns.
    // Only the difference is checked, not the name chosen instead.
    const QStringList trickyIDs = TL::rowIDs(tricky);
    EXPECT_EQ(trickyIDs[0], u"row-1"_s);
    EXPECT_NE(trickyIDs[1], trickyIDs[0]);
    // The reverse order: here the nameless row comes first, and the later row brings the id that
    // would be generated for it.
    const QList<TurnPart> later{row(u"text"_s), row(u"text"_s, u"row-0"_s)};
    const QStringList laterIDs = TL::rowIDs(later);
    EXPECT_NE(laterIDs[1], laterIDs[0]);
}

// The first row has no gap, a user row is set off both above and below, and other neighbours get
// the smaller gap between parts. So the text at index 1 and the reasoning at index 4, each right
// after a prompt, get betweenTurns.
TEST(TranscriptLayout, APromptIsSetOffFromTheTurnsAroundIt)
{
    const QList<TurnPart> rows{row(u"user"_s), row(u"text"_s), row(u"tool"_s), row(u"user"_s), row(u"reasoning"_s),
                               row(u"text"_s)};
    QList<TL::Gap> gaps;
    for (qsizetype i = 0; i < rows.size(); ++i)
        gaps.append(TL::gapAbove(rows, i));
    using G = TL::Gap;
    EXPECT_EQ(gaps, (QList<G>{G::none, G::betweenTurns, G::betweenParts, G::betweenTurns, G::betweenTurns,
                              G::betweenParts}));

    // Row 5 is the last one. It is of type text and still counts, so position and the running flag
    // decide here, not the type.
    EXPECT_TRUE(TL::reasoningActive(rows, 5, true));
    EXPECT_FALSE(TL::reasoningActive(rows, 4, true)) << "a later part arrived";
    EXPECT_FALSE(TL::reasoningActive(rows, 5, false)) << "the turn ended";
}

// The loading section shows only while there are no rows, and usage only once the turn has ended
// and rows exist. The scroll target is the last section shown, except that usage is passed over in
// favour of the last row's id, which is row-0 when that row has none of its own.
TEST(TranscriptLayout, SectionsAndScrollTargetFollowTheTurn)
{
    using S = TL::Section;
    const TurnUsage usage{10, {}, {}, {}, {}, {}, {}};
    const BackgroundJob job{u"j"_s, u"shell"_s, u"sleep"_s, {}};
    const struct {
        const char *name;
        TL::Inputs in;
        QList<S> sections;
        std::optional<QString> target;
    } cases[] = {
        {"loading an empty pane", {{}, {}, {}, false, {}, {}, {}, true}, {S::loading}, {}},
        {"loading with rows shown", {{row(u"user"_s, u"u"_s)}, {}, {}, false, {}, {}, {}, true}, {}, u"u"_s},
        {"usage without rows", {{}, {}, {}, false, {}, {}, usage, false}, {}, {}},
        {"running with usage", {{row(u"user"_s)}, {}, {}, true, {}, {}, usage, false}, {S::working}, u"working"_s},
        {"after the turn", {{row(u"user"_s)}, {}, {}, false, {}, {}, usage, false}, {S::usage}, u"row-0"_s},
        {"everything at once",
         {{row(u"user"_s)}, {FileDiff{u"a"_s}}, u"Oops"_s, true, {TodoItem{u"t"_s, u"x"_s, u"pending"_s}}, {job},
          usage, true},
         {S::todos, S::changes, S::error, S::background, S::working},
         u"working"_s},
        {"background after the turn", {{row(u"user"_s)}, {}, {}, false, {}, {job}, {}, false}, {S::background},
         u"background"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TL::sections(c.in), c.sections);
        EXPECT_EQ(TL::scrollTarget(c.in), c.target);
    }
}

// Names are split off only when the last paragraph starts with the mark and is a single line. With
// two marked paragraphs just the last is taken and the first stays in the text; a further line
// after the names leaves the whole prompt untouched.
TEST(TranscriptLayout, APromptsAttachedNamesStandApartFromItsText)
{
    // Taken from the layout code, so the cases follow if the mark changes.
    const QString mark = TL::attachmentMark;
    const struct {
        const char *name;
        QString text;
        TL::UserPrompt prompt;
    } cases[] = {
        {"plain", u"Why does it fail?"_s, {u"Why does it fail?"_s, std::nullopt}},
        {"with files", u"Look\n\n"_s + mark + u"a.png, b.pdf"_s, {u"Look"_s, u"a.png, b.pdf"_s}},
        {"only files", mark + u"a.png"_s, {QString(), u"a.png"_s}},
        {"the last of two marked paragraphs", u"x\n\n"_s + mark + u"y\n\n"_s + mark + u"z"_s,
         {u"x\n\n"_s + mark + u"y"_s, u"z"_s}},
        {"a mark inside the text", u"a "_s + mark + u"b\nmore"_s, {u"a "_s + mark + u"b\nmore"_s, std::nullopt}},
        {"a marked paragraph followed by more", u"x\n\n"_s + mark + u"y\nmore"_s, {u"x\n\n"_s + mark + u"y\nmore"_s, std::nullopt}},
        {"empty", QString(), {QString(), std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TL::userPrompt(c.text), c.prompt);
    }
}

TEST(PartRows, ToolTitlesNameTheToolAndTheFilesLastPiece)
{
    // The file wins over the title, and its last non-empty piece is shown: "docs/guide/" gives
    // guide, while "///" has none and leaves the tool's name alone. Without a file, the title's
    // first line is trimmed and used, so the two-line command is shown as "make test".
    const struct {
        std::optional<QString> tool, file, title;
        QString text;
        bool linkable;
    } cases[] = {
        {u"edit"_s, u"src/app/main.c"_s, {}, u"edit \u00B7 main.c"_s, true},
        {{}, {}, {}, u"tool"_s, false},
        {u"read"_s, u"docs/guide/"_s, {}, u"read \u00B7 guide"_s, true},
        {u"read"_s, u"///"_s, {}, u"read"_s, false},
        // Without a file, what the call is about: a command's first line, never a bare break.
        {u"bash"_s, {}, u"  make test\n  && make install"_s, u"bash \u00B7 make test"_s, false},
        {u"edit"_s, u"src/a.c"_s, u"src/a.c"_s, u"edit \u00B7 a.c"_s, true},
        {u"bash"_s, {}, u"\n"_s, u"bash"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TurnPart p = row(u"tool"_s);
        p.tool = c.tool;
        p.file = c.file;
        p.title = c.title;
        const PartRows::ToolTitle title = PartRows::toolTitle(p);
        EXPECT_EQ(title.text(), c.text);
        // fileName is set exactly when the title can be linked, so a command's text must not end
        // up there.
        EXPECT_EQ(title.fileName.has_value(), c.linkable);
    }
    using St = PartRows::Status;
    EXPECT_EQ(PartRows::toolStatus(u"completed"_s), St::done);
    EXPECT_EQ(PartRows::toolStatus(u"error"_s), St::failed);
    EXPECT_EQ(PartRows::toolStatus(u"pending"_s), St::running);
    // A missing status counts as running here, whereas the subagent card below treats it as done.
    EXPECT_EQ(PartRows::toolStatus(std::nullopt), St::running);

    using Kd = PartRows::Kind;
    TurnPart task = row(u"tool"_s);
    task.tool = u"task"_s;
    task.preview = u"ignored"_s;
    // The tool's name alone makes this a subagent row: the part has no subagent reference, and its
    // preview makes no difference.
    EXPECT_EQ(PartRows::kindOf(task), Kd::subagent);
    EXPECT_EQ(PartRows::kindOf(row(u"text"_s)), Kd::text);
    EXPECT_EQ(PartRows::kindOf(row(u"tool"_s)), Kd::tool);
    EXPECT_EQ(PartRows::kindOf(row(u"step-start"_s)), Kd::nothing);
}

TEST(PartRows, ChangeLinesCountAndLinkOnlyFilesThatStillExist)
{
    // A missing count is shown as zero, with the minus sign U+2212 and not a hyphen, so a
    // comparison with "-0" would fail.
    const auto added = PartRows::changeLine(FileDiff{u"a.c"_s, {}, 12, {}, u"added"_s}, true);
    EXPECT_EQ(added.added, u"+12"_s);
    EXPECT_EQ(added.removed, u"\u22120"_s);
    EXPECT_TRUE(added.opens);
    // A deleted file doesn't open even when the second argument is true; the line below shows that
    // false is enough to prevent it as well.
    EXPECT_FALSE(PartRows::changeLine(FileDiff{u"b.c"_s, {}, {}, 3, u"deleted"_s}, true).opens);
    EXPECT_FALSE(PartRows::changeLine(FileDiff{u"c.c"_s}, false).opens);
}

TEST(SubagentCard, ShowsTheRunAndLeadsToItsSessionOnceKnown)
{
    // Makes a task row that varies only in status and subagent reference, the two things the
    // card's status is tested on.
    auto part = [](std::optional<QString> status, std::optional<SubagentRef> ref) {
        TurnPart p = row(u"tool"_s, u"t"_s);
        p.tool = u"task"_s;
        p.status = std::move(status);
        p.subagent = std::move(ref);
        return p;
    };
    using St = SubagentCard::Status;
    // A completed call whose reference is marked as background is still running, because the call
    // returns before the subagent's work is over.
    const struct {
        const char *name;
        TurnPart part;
        St status;
    } cases[] = {
        {"pending", part(u"pending"_s, {}), St::running},
        {"running", part(u"running"_s, {}), St::running},
        {"finished but in the background", part(u"completed"_s, SubagentRef{{}, {}, {}, true}), St::running},
        {"failed", part(u"error"_s, SubagentRef{}), St::failed},
        {"no status", part({}, {}), St::done},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SubagentCard::status(c.part), c.status);
    }

    EXPECT_EQ(SubagentCard::agentTitle(u"explore"_s), u"Explore subagent"_s);
    EXPECT_EQ(SubagentCard::agentTitle(u"general"_s), u"General subagent"_s);
    EXPECT_EQ(SubagentCard::agentTitle(u""_s), u"Subagent"_s);
    EXPECT_EQ(SubagentCard::agentTitle(std::nullopt), u"Subagent"_s);

    const TurnPart known = part({}, SubagentRef{u"child"_s, u"explore"_s, u"find the tests"_s, {}});
    // A route needs both the child session's id and the second argument; with either one missing
    // there is none.
    EXPECT_EQ(SubagentCard::route(known, u"p"_s),
              (SubagentRoute{u"child"_s, u"p"_s, u"find the tests"_s, u"explore"_s}));
    EXPECT_EQ(SubagentCard::route(known, std::nullopt), std::nullopt);
    EXPECT_EQ(SubagentCard::route(part({}, SubagentRef{{}, u"explore"_s, {}, {}}), u"p"_s), std::nullopt);
    // A reference without a title still gives a route, with "Subagent" as its title.
    EXPECT_EQ(SubagentCard::route(part({}, SubagentRef{u"c"_s, {}, {}, {}}), u"p"_s)->title, u"Subagent"_s);
    EXPECT_EQ(SubagentCard::route(part({}, SubagentRef{u"c"_s, {}, u""_s, {}}), u"p"_s)->title, u""_s);

    // An absent agent and a present one are different places to go.
    const SubagentRoute none{u"c"_s, u"p"_s, u"t"_s, std::nullopt};
    const SubagentRoute empty{u"c"_s, u"p"_s, u"t"_s, u""_s};
    EXPECT_NE(none, empty);
    // The route given twice collapses into one entry, which requires the hash and the equality to
    // agree.
    EXPECT_EQ(QSet<SubagentRoute>({none, empty, none}).size(), 2);
}

TEST(ReasoningBlock, TellsHowLongItThoughtOnceItStops)
{
    // Seconds are rounded with halves going up, so 12.4 gives 12 and 12.5 gives 13. At 0.7 no
    // number is shown, although it would round to 1.
    const struct {
        double seconds;
        QString title;
    } cases[] = {{12.4, u"Thought for 12s"_s}, {12.5, u"Thought for 13s"_s}, {0.7, u"Thought about it"_s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        ReasoningState block(Date{100.0});
        EXPECT_EQ(block.headTitle(true), u"Thinking\u2026"_s);
        block.activeChanged(false, Date{100.0 + c.seconds});
        // A second stop must not move the end: counted from here the block would claim 400
        // seconds.
        block.activeChanged(false, Date{500.0});
        EXPECT_EQ(block.headTitle(false), c.title);
    }

    // Loaded from history: never active, so no duration; folds and unfolds on a click.
    ReasoningState loaded(Date{100.0});
    EXPECT_EQ(loaded.headTitle(false), u"Thought about it"_s);
    EXPECT_FALSE(loaded.showsText(false));
    // The argument says whether the block is still thinking; a click folds or unfolds only when it
    // is not.
    loaded.toggle(false);
    EXPECT_TRUE(loaded.showsText(false));
    // The label names what the next tap will do, so it says collapse while the text is open.
    EXPECT_EQ(loaded.accessibleLabel(false), u"Thought about it. Tap to collapse."_s);
    loaded.toggle(false);
    EXPECT_EQ(loaded.accessibleLabel(false), u"Thought about it. Tap to expand."_s);

    ReasoningState live(Date{100.0});
    live.toggle(true);
    EXPECT_FALSE(live.expanded()) << "a click while thinking does nothing";
    // While thinking, the text is shown although the block isn't expanded, so showsText() is the
    // one to ask, not expanded().
    EXPECT_TRUE(live.showsText(true));
    EXPECT_EQ(live.accessibleLabel(true), u"Thinking"_s);
}

} // namespace
} // namespace kestrel::test
