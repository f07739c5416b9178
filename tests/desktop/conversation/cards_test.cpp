/*
 * Drives the permission and question cards without showing a window: each test sets up a request,
 * calls the methods behind the buttons and reads back the texts, the mode or the answers sent. The
 * fixtures give each card a callback that appends to a list, so a test can also prove that a call
 * sent nothing. Both cards belong to the conversation "s", unless a test says otherwise, and a
 * request from another session counts as a subagent's. A request with a new id clears what the
 * user chose, while one with the same id keeps it. The last test covers how scope patterns are
 * shortened for display.
 */
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/permissioncard.h"
#include "desktop/conversation/questioncard.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Fields not set here keep their defaults, so a test adds scopes, patterns or a session only where
// it needs them.
PermissionRequest request(const QString &id, std::optional<QString> permission, std::optional<QString> risk = {})
{
    PermissionRequest r;
    r.id = id;
    r.permission = std::move(permission);
    r.risk = std::move(risk);
    return r;
}

class PermissionCardTest : public ::testing::Test {
protected:
    // The callback captures the fixture, so a card must not outlive its test. All cards made in
    // one test append to the same list.
    PermissionCard card(PermissionRequest r, std::optional<QString> conversation = u"s"_s)
    {
        return PermissionCard(std::move(r), std::move(conversation),
                              [this](const PermissionAnswer &a) { answers.append(a); });
    }
    QList<PermissionAnswer> answers;
};

TEST_F(PermissionCardTest, TitleAndSecondButtonFollowThePermissionAndItsRisk)
{
    using Sec = PermissionCard::Second;
    const QList<PermissionScope> scopes{PermissionScope{u"folder"_s, u"This folder"_s, {u"src/*"_s}}};
    // The risk is compared exactly: "high" changes the title and takes away the plain "always"
    // button, while "High" is treated like an ordinary command. With scopes, a risky command gets
    // a second button again, but one that leads to a scope. The patch case has an empty scope
    // list, which acts like none at all.
    const struct {
        const char *name;
        PermissionRequest request;
        std::optional<QList<PermissionScope>> scopes;
        QString title;
        Sec second;
    } cases[] = {
        {"absent", request(u"1"_s, {}), {}, u"Permission"_s, Sec::always},
        {"risky command", request(u"1"_s, u"bash"_s, u"high"_s), {}, u"Run a risky command?"_s, Sec::none},
        {"risky command with scopes", request(u"1"_s, u"bash"_s, u"high"_s), scopes, u"Run a risky command?"_s,
         Sec::allowWithScope},
        {"command", request(u"1"_s, u"bash"_s, u"medium"_s), {}, u"Run a command?"_s, Sec::always},
        {"High is not high", request(u"1"_s, u"bash"_s, u"High"_s), {}, u"Run a command?"_s, Sec::always},
        {"patch", request(u"1"_s, u"patch"_s), QList<PermissionScope>{}, u"Edit files?"_s, Sec::always},
        {"outside", request(u"1"_s, u"external_directory"_s), {}, u"Reach outside the project?"_s, Sec::always},
        {"network", request(u"1"_s, u"webfetch"_s), {}, u"Access the network?"_s, Sec::always},
        {"other", request(u"1"_s, u"read"_s), {}, u"Read"_s, Sec::always},
        {"other, several words", request(u"1"_s, u"doom LOOP"_s), {}, u"Doom Loop"_s, Sec::always},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PermissionRequest r = c.request;
        r.scopes = c.scopes;
        const PermissionCard shown = card(r);
        EXPECT_EQ(shown.title(), c.title);
        EXPECT_EQ(shown.secondButton(), c.second);
    }
}

TEST_F(PermissionCardTest, NotesTellWhoAsksAndWhatAlwaysAllows)
{
    PermissionRequest r = request(u"1"_s, {});
    EXPECT_EQ(card(r).alwaysNote(), std::nullopt);
    // An empty list gives no note, just like an absent one.
    r.always = QStringList{};
    EXPECT_EQ(card(r).alwaysNote(), std::nullopt);
    r.always = QStringList{u"a"_s, u"b"_s};
    // The session now equals the card's conversation, so the note speaks of this session. With
    // "child" below, the two differ and the request is taken as a subagent's.
    r.sessionID = u"s"_s;
    EXPECT_EQ(card(r).alwaysNote(), u"\u201CAlways\u201D allows a, b for the rest of this session."_s);
    EXPECT_FALSE(card(r).isSubagentRequest());
    r.sessionID = u"child"_s;
    EXPECT_EQ(card(r).alwaysNote(), u"\u201CAlways\u201D allows a, b for the rest of this subagent\u2019s session."_s);
    EXPECT_TRUE(card(r).isSubagentRequest());
    // Without a conversation there is nothing to compare the session with, so the request is not
    // marked as a subagent's.
    EXPECT_FALSE(card(r, std::nullopt).isSubagentRequest());
    // This request has no permission name, so the question says "action"; the next one puts in the
    // raw name, "bash".
    EXPECT_EQ(card(r).alwaysQuestion(), u"Allow every action like this until OpenCode restarts?"_s);
    EXPECT_EQ(card(request(u"1"_s, u"bash"_s)).alwaysQuestion(), u"Allow every bash like this until OpenCode restarts?"_s);
    EXPECT_EQ(card(r).patternsText(), u""_s);
    r.patterns = QStringList{u"git status"_s, u"git diff"_s};
    EXPECT_EQ(card(r).patternsText(), u"git status\ngit diff"_s);
    EXPECT_EQ(PermissionCard::queuedText(0), std::nullopt);
    EXPECT_EQ(PermissionCard::queuedText(-2), std::nullopt);
    EXPECT_EQ(PermissionCard::queuedText(3), u"3 more waiting"_s);
}

TEST_F(PermissionCardTest, EachButtonBuildsItsAnswer)
{
    PermissionRequest r = request(u"1"_s, u"bash"_s);
    r.scopes = QList<PermissionScope>{PermissionScope{u"cmd"_s, u"This command"_s, {u"git status"_s}},
                                      PermissionScope{u"prefix"_s, u"git anything"_s, {u"git *"_s}}};
    PermissionCard c = card(r);
    c.allowOnce();
    // Asking only switches the mode. The answer goes out with allowAlways(), which is why the
    // expected list has a single plain "always".
    c.askAlways();
    EXPECT_EQ(c.mode(), PermissionCard::Mode::confirmingAlways);
    c.allowAlways();

    c.back();
    c.openScopes();
    EXPECT_EQ(c.mode(), PermissionCard::Mode::choosingScope);
    // Opening the scopes chooses the first one, so there is a valid choice before the user touches
    // the list.
    EXPECT_EQ(c.scopeID(), u"cmd"_s);
    c.chooseScope(u"prefix"_s);
    EXPECT_EQ(c.scopeButtonTitle(), u"Allow"_s);
    EXPECT_EQ(c.scopeExplanation(), u"This conversation only, until OpenCode restarts."_s);
    c.setRemember(true);
    EXPECT_EQ(c.scopeButtonTitle(), u"Allow and Remember"_s);
    EXPECT_TRUE(c.scopeExplanation().startsWith(u"Saved to this project's opencode.json"_s));
    c.allowScope();
    // The unknown id matches neither scope, so the next call adds no answer to the expected list.
    c.chooseScope(u"gone"_s);
    c.allowScope(); // no such scope: nothing

    c.back();
    c.openScopes();
    EXPECT_EQ(c.scopeID(), u"cmd"_s) << "opening again chooses the first scope";
    EXPECT_TRUE(c.remember()) << "the toggle keeps its value";
    c.back();

    c.startRedirect();
    // No text has been typed yet, so this is a rejection without a message.
    c.rejectWithRedirection();
    // Blanks are passed on as typed, not trimmed, unlike the own answers of a question card.
    c.setRedirection(u"   "_s);
    c.rejectWithRedirection();

    // Five answers for the seven calls that could send or prepare one. The third carries the
    // grant: the permission, the patterns of the chosen "prefix" scope and the remember flag.
    const QList<PermissionAnswer> expected{
        {u"once"_s, {}, {}},
        {u"always"_s, {}, {}},
        {u"always"_s, {}, PermissionGrant{u"bash"_s, {u"git *"_s}, true}},
        {u"reject"_s, {}, {}},
        {u"reject"_s, u"   "_s, {}},
    };
    EXPECT_EQ(answers, expected);
}

TEST_F(PermissionCardTest, ANewerRequestStartsWithNothingChosen)
{
    PermissionRequest first = request(u"1"_s, u"bash"_s);
    first.scopes = QList<PermissionScope>{PermissionScope{u"cmd"_s, u"This command"_s, {u"ls"_s}}};
    PermissionCard c = card(first);
    // Each of these steps leaves something behind: a mode, a scope, the toggle and a text. The
    // last mode set is redirecting, which the repeated request must keep.
    c.askAlways();
    c.openScopes();
    c.setRemember(true);
    c.startRedirect();
    c.setRedirection(u"do it differently"_s);

    // The same request again (a repeated event) keeps what the user did.
    c.setRequest(first);
    EXPECT_EQ(c.mode(), PermissionCard::Mode::redirecting);

    PermissionRequest second = request(u"2"_s, u"bash"_s);
    // With the same permission and scopes, the two requests differ only in their id, so it is the
    // id that causes the reset.
    second.scopes = first.scopes;
    c.setRequest(second);
    EXPECT_EQ(c.mode(), PermissionCard::Mode::standard) << "no \"Yes, allow always\" on an unread request";
    EXPECT_FALSE(c.remember());
    EXPECT_FALSE(c.scopeID().has_value());
    EXPECT_TRUE(c.redirection().isEmpty());
    // With no scope chosen after the reset, this sends nothing.
    c.allowScope();
    EXPECT_TRUE(answers.isEmpty());
}

QuestionItem item(const QString &q, QStringList labels, std::optional<bool> multiple = {},
                  std::optional<bool> custom = {})
{
    QuestionItem i{q, std::nullopt, {}, multiple, custom};
    for (const QString &l : labels)
        i.options.append(QuestionOption{l, std::nullopt});
    return i;
}

class QuestionCardTest : public ::testing::Test {
protected:
    QuestionCard card(QList<QuestionItem> items, std::optional<QString> session = {})
    {
        return QuestionCard(QuestionRequest{u"q1"_s, std::move(session), std::move(items)}, u"s"_s,
                            [this](const QList<QStringList> &a) { submitted.append(a); });
    }
    QList<QList<QStringList>> submitted;
};

TEST_F(QuestionCardTest, ChoosingFollowsSingleOrMultipleChoice)
{
    // The first question leaves multiple unset, which means single choice; the second allows
    // several.
    QuestionCard c = card({item(u"One"_s, {u"A"_s, u"B"_s}), item(u"Many"_s, {u"A"_s, u"B"_s}, true)});
    c.toggle(0, u"A"_s);
    c.toggle(0, u"B"_s);
    // In a single choice, B replaces A.
    EXPECT_FALSE(c.isChosen(0, u"A"_s));
    EXPECT_TRUE(c.isChosen(0, u"B"_s));
    c.toggle(1, u"A"_s);
    c.toggle(1, u"B"_s);
    // The second toggle of A takes it out again and leaves B alone.
    c.toggle(1, u"A"_s);
    EXPECT_EQ(c.answers(), (QList<QStringList>{{u"B"_s}, {u"B"_s}}));
    // The other question still has its B, but one question without a choice is enough to block the
    // answer.
    c.toggle(0, u"B"_s);
    EXPECT_FALSE(c.canAnswer()) << "unchoosing the only choice";
    c.toggle(7, u"A"_s); // no such question: nothing
    EXPECT_EQ(c.answers().size(), 2);
}

TEST_F(QuestionCardTest, OwnAnswersAreTrimmedAndCountOnlyWithText)
{
    // Spaces and tabs alone do not make a question answerable, but line breaks do. As the text is
    // trimmed before it is sent, "\n\n" then gives an answer with nothing in it.
    const struct {
        const char *name;
        QString own;
        bool chooseBoth;
        bool canAnswer;
        QStringList answer;
    } cases[] = {
        {"options and a padded own answer", u"  mine  "_s, true, true, {u"A"_s, u"B"_s, u"mine"_s}},
        {"only line breaks count, but add nothing", u"\n\n"_s, false, true, {}},
        {"only spaces do not count", u"   \t"_s, false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        submitted.clear();
        QuestionCard q = card({item(u"Many"_s, {u"A"_s, u"B"_s}, true, true)});
        if (c.chooseBoth) {
            // Chosen as B, then A, yet the expected answer is A, B, mine: the choices follow the
            // order of the options, and the own answer comes last.
            q.toggle(0, u"B"_s);
            q.toggle(0, u"A"_s);
        }
        q.setOwnAnswer(0, c.own);
        EXPECT_EQ(q.canAnswer(), c.canAnswer);
        // Called even where canAnswer() is false, to show that answer() then submits nothing.
        q.answer();
        EXPECT_EQ(submitted, c.canAnswer ? QList<QList<QStringList>>{{c.answer}} : QList<QList<QStringList>>{});
    }
    // With no questions nothing is left open, so the card can be answered; a question without
    // options or own text cannot.
    EXPECT_TRUE(card({}).canAnswer()) << "no questions";
    EXPECT_FALSE(card({item(u"Nothing to pick"_s, {})}).canAnswer());
}

TEST_F(QuestionCardTest, ANewerQuestionStartsWithNothingChosen)
{
    QuestionCard c = card({item(u"One"_s, {u"A"_s})}, u"child"_s);
    EXPECT_EQ(c.heading(), u"A subagent asks"_s);
    c.toggle(0, u"A"_s);
    c.setOwnAnswer(0, u"note"_s);
    // The id is still "q1" but the session is now the card's own conversation, so the heading
    // changes while the choice stays.
    c.setRequest(QuestionRequest{u"q1"_s, u"s"_s, {item(u"One"_s, {u"A"_s})}});
    EXPECT_TRUE(c.isChosen(0, u"A"_s)) << "the same question keeps its choices";
    EXPECT_EQ(c.heading(), u"The agent asks"_s);
    // The new question also offers "A", so a choice carried over from the old one would show here.
    c.setRequest(QuestionRequest{u"q2"_s, {}, {item(u"Two"_s, {u"A"_s})}});
    EXPECT_FALSE(c.isChosen(0, u"A"_s));
    EXPECT_EQ(c.ownAnswer(0), u""_s);
    EXPECT_FALSE(c.canAnswer());
}

// A scope's patterns under its label: at most two lines, the last ones, each cut at its head
// where it is too wide, so that what a long pattern ends with stays in view.
TEST(CardTextTest, ScopePatternsKeepTheirEndsInTwoLines)
{
    // The narrow width is measured with the same metrics that do the cutting, so the test does not
    // depend on the installed font.
    const QFontMetrics metrics(QFont{});
    const int wide = 10000;
    const int narrow = metrics.horizontalAdvance(u"xxxxxxxxxx"_s);
    const QString longPattern = u"bash scripts/build/very/deep/folder/run-everything.sh"_s;
    // With three lines a, b, c only the last two remain, and the mark before b stands for the
    // dropped a, although b itself fits the width.
    const struct {
        const char *name;
        QStringList lines;
        int width;
        QString expected;
    } cases[] = {
        {"one that fits", {u"git *"_s}, wide, u"git *"_s},
        {"two that fit", {u"git push"_s, u"git tag *"_s}, wide, u"git push\ngit tag *"_s},
        {"three: the last two, the first of them marked", {u"a"_s, u"b"_s, u"c"_s}, wide, u"\u2026b\nc"_s},
        {"none", {}, wide, u""_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CardText::headCut(c.lines, CardText::scopePatternLines, metrics, c.width), c.expected);
    }
    // Where the cut falls depends on the font, so the test checks its properties instead of an
    // exact text: a leading ellipsis, then an unbroken end of the pattern, and a total width,
    // ellipsis included, within the limit.
    const QString cut = CardText::headCut({longPattern}, CardText::scopePatternLines, metrics, narrow);
    EXPECT_TRUE(cut.startsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_TRUE(longPattern.endsWith(cut.mid(1))) << "the end stays: " << cut.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(cut), narrow);
}

} // namespace
} // namespace kestrel::test
