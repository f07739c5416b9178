/*
 * Drives a ComposerModel with no widget attached and checks its answers: the send button's state,
 * the eased values behind that button and the attachment strip, the verdict on key presses, and
 * which texts and files end up as attachments. The fixture builds the model over one
 * PromptAttachments and three stores fed by scripted links, and two spies count send and abort
 * signals. The table-driven tests run all their cases through the same model, so a round first
 * resets whatever state it depends on. Easing is read against a number handed in through setClock,
 * which lets a test check an exact moment without waiting.
 */
#include "desktop/conversation/composermodel.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/mcpstore.h"

#include "support/scriptedlinks.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Look = ComposerModel::SendButton::Look;
using KeyAction = ComposerModel::KeyAction;

// Encodes a real 64 by 48 image instead of returning placeholder bytes, because the chip test
// expects a thumbnail to come out of it.
QByteArray pngOf(QColor colour)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Declaration order matters here: the stores are built from `links` and `local`, the composer from
// the attachments and the stores, and the spies from the composer. Destruction runs the other way,
// so nothing outlives what it was built on.
class ComposerModelTest : public ::testing::Test {
protected:
    ScriptedLinks links;
    const LinkTarget local = LinkTarget::local(QByteArray(32, 'k'));
    ModelStore models{links.maker(local), ChoiceKey{}};
    AgentStore agents{links.maker(local), ChoiceKey{}};
    McpStore mcp{u"/w/app"_s, u"s1"_s, links.maker(local)};
    PromptAttachments attachments;
    ComposerModel composer{attachments, &models, &agents, &mcp};
    QSignalSpy sends{&composer, &ComposerModel::sendRequested};
    QSignalSpy aborts{&composer, &ComposerModel::abortRequested};
};

// A running turn outranks everything else: the button is an enabled stop, with or without text and
// even while the session's state is loading. Without a turn it is a send button, enabled by text
// or an attachment, and loading disables it even when there is text.
TEST_F(ComposerModelTest, TheSendButtonFollowsTheState)
{
    // Blank means spaces and tabs only: the first row cannot be sent, while a field holding two
    // line breaks can.
    const struct {
        const char *name;
        QString input;
        bool attachment;
        bool running;
        ComposerModel::SendButton button;
        int sends, aborts; // what pressing it does
        bool loading = false; // the session's state is not known yet
    } cases[] = {
        {"blank", u"  \t "_s, false, false, {u"arrow.up"_s, Look::faint, u"Send"_s, false}, 0, 0},
        {"text", u"hi"_s, false, false, {u"arrow.up"_s, Look::accent, u"Send"_s, true}, 1, 0},
        {"only an attachment", u" "_s, true, false, {u"arrow.up"_s, Look::accent, u"Send"_s, true}, 1, 0},
        {"running", u""_s, false, true, {u"stop.fill"_s, Look::accent, u"Stop the agent"_s, true}, 0, 1},
        {"running with text", u"more"_s, false, true, {u"stop.fill"_s, Look::accent, u"Stop the agent"_s, true}, 0, 1},
        {"line breaks only", u"\n\n"_s, false, false, {u"arrow.up"_s, Look::accent, u"Send"_s, true}, 1, 0},
        {"running while loading", u""_s, false, true, {u"stop.fill"_s, Look::accent, u"Stop the agent"_s, true}, 0, 1, true},
        {"text while loading", u"hi"_s, false, false, {u"arrow.up"_s, Look::faint, u"Send"_s, false}, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one attachment list. Left uncleared, the notes of the third case would
        // still be there for "line breaks only", which would then be sendable for the wrong
        // reason.
        attachments.clear();
        if (c.attachment)
            attachments.addPastedText(u"notes"_s);
        composer.setInput(c.input);
        composer.setRunning(c.running);
        composer.setStateKnown(!c.loading);
        EXPECT_EQ(composer.sendButton(), c.button);
        EXPECT_EQ(composer.sendBlocked(), !c.button.enabled);
        // Cleared after the setup and just before the press, so the counts belong to pressSend
        // alone. That one call serves both roles, and a disabled button must emit neither signal.
        sends.clear();
        aborts.clear();
        composer.pressSend();
        EXPECT_EQ(sends.size(), c.sends);
        EXPECT_EQ(aborts.size(), c.aborts);
        // Only a send that was refused for the load says why.
        EXPECT_EQ(composer.notice(), c.loading && !c.running ? ComposerModel::loadingNotice : QString());
    }
}

TEST_F(ComposerModelTest, TheSendLookAndTheStripEaseAfterTheirCausesAndLandAtOnceWithLessMotion)
{
    // Which of the two moves after a change, over how long, and towards what.
    enum class Moves { send, strip, both };
    const struct {
        const char *name;
        std::function<void(ComposerModel &, PromptAttachments &)> change;
        Moves moves;
        // Where the two values end up. Every case starts with both at 0, so a strip target of 0
        // means that the strip never opens.
        double sendTo, stripTo;
    } cases[] = {
        {"typing into a blank field", [](ComposerModel &c, PromptAttachments &) { c.setInput(u"hi"_s); }, Moves::send, 1, 0},
        {"a turn starting", [](ComposerModel &c, PromptAttachments &) { c.setRunning(true); }, Moves::send, 1, 0},
        {"a first attachment", [](ComposerModel &, PromptAttachments &a) { a.addPastedText(u"notes"_s); }, Moves::both, 1, 1},
    };
    // The suite runs with less motion; this test turns it off and on, and leaves it on.
    struct Restore {
        // A destructor runs even when a failed ASSERT leaves the test early, so the static motion
        // setting cannot leak into the tests that follow.
        ~Restore() { Motion::setReduced(true); }
    } restore;
    double clock = 50.0;
    composer.setClock([&clock] { return clock; });
    for (const bool reduced : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reduced ? ", less motion" : ""));
            Motion::setReduced(false);
            attachments.clear();
            composer.setRunning(false);
            composer.clearInput();
            // A full second outlasts both eases, so anything the reset set moving has landed
            // before the resting values are asserted.
            clock += 1;
            ASSERT_DOUBLE_EQ(composer.sendAccent(), 0);
            ASSERT_DOUBLE_EQ(composer.stripOpen(), 0);
            ASSERT_FALSE(composer.animating());
            // Set only now, between the reset and the change, so that the change itself happens
            // under the setting being tested.
            Motion::setReduced(reduced);
            c.change(composer, attachments);
            if (reduced) {
                EXPECT_FALSE(composer.animating());
                EXPECT_DOUBLE_EQ(composer.sendAccent(), c.sendTo);
                EXPECT_DOUBLE_EQ(composer.stripOpen(), c.stripTo);
                continue;
            }
            EXPECT_TRUE(composer.animating());
            const bool send = c.moves != Moves::strip;
            const bool strip = c.moves != Moves::send;
            clock += 0.075; // half of the send look's 0.15 s: ease-in-out is half-way there
            if (send) {
                EXPECT_NEAR(composer.sendAccent(), 0.5, 1e-6);
            }
            if (strip) {
                // The strip takes 0.2 s, so at 0.075 s it has used 0.375 of its time. That is not
                // the half-way point, so the expected value has to come from the easing curve
                // itself.
                EXPECT_NEAR(composer.stripOpen(), Motion::easeInOut(0.075 / 0.2), 1e-6);
            }
            // Now 0.15 s after the change: the send look has landed, while the strip is at three
            // quarters of its time and must still be short of 1.
            clock += 0.075;
            EXPECT_DOUBLE_EQ(composer.sendAccent(), c.sendTo);
            if (strip) {
                EXPECT_LT(composer.stripOpen(), 1) << "the strip takes 0.2 s";
            }
            clock += 0.05;
            EXPECT_DOUBLE_EQ(composer.stripOpen(), c.stripTo);
            EXPECT_FALSE(composer.animating());
        }
    }
    Motion::setReduced(true);

    // A second attachment changes the count but not whether the strip shows: nothing moves.
    attachments.addPastedText(u"one"_s);
    // The first attachment went in under less motion, so the strip is already open and at rest.
    // With motion back on, an ease started by the second one would show up in animating().
    Motion::setReduced(false);
    attachments.addPastedText(u"two"_s);
    EXPECT_FALSE(composer.animating());
    // The last one removed: the strip folds away from where it was.
    attachments.clear();
    EXPECT_TRUE(composer.animating());
    // The clock has not moved since the removal, so the strip must still read fully open; a jump
    // to 0 here would mean that it closed without easing.
    EXPECT_DOUBLE_EQ(composer.stripOpen(), 1);
    clock += 0.2;
    EXPECT_DOUBLE_EQ(composer.stripOpen(), 0);
    EXPECT_DOUBLE_EQ(composer.sendAccent(), 0);
    Motion::setReduced(true);
}

// Every case runs over the same "hello", set once, so a send must not empty the input by itself.
// Return during a turn is still taken as a submit but emits nothing, so it can neither queue a
// second prompt nor stop the agent. The last value of a Key says whether the field has the focus;
// without it, Return is passed on.
TEST_F(ComposerModelTest, KeysInTheField)
{
    const ComposerModel::Clipboard nothing;
    const struct {
        const char *name;
        ComposerModel::Key key;
        bool running;
        KeyAction action;
        int sends, aborts;
    } cases[] = {
        {"Return sends", {Qt::Key_Return, Qt::NoModifier, true}, false, KeyAction::submit, 1, 0},
        {"Return while running sends nothing", {Qt::Key_Return, Qt::NoModifier, true}, true, KeyAction::submit, 0, 0},
        {"Shift-Return breaks the line", {Qt::Key_Return, Qt::ShiftModifier, true}, false, KeyAction::lineBreak, 0, 0},
        {"Alt-Return breaks the line", {Qt::Key_Enter, Qt::AltModifier | Qt::KeypadModifier, true}, false, KeyAction::lineBreak, 0, 0},
        {"Shift-Return elsewhere is left alone", {Qt::Key_Return, Qt::ShiftModifier, false}, false, KeyAction::deliver, 0, 0},
        {"Return elsewhere is left alone", {Qt::Key_Return, Qt::NoModifier, false}, false, KeyAction::deliver, 0, 0},
        {"Ctrl-Return sends", {Qt::Key_Return, Qt::ControlModifier, true}, false, KeyAction::pressSend, 1, 0},
        {"Ctrl-period stops", {Qt::Key_Period, Qt::ControlModifier, true}, true, KeyAction::pressSend, 0, 1},
        {"Ctrl-period with nothing running", {Qt::Key_Period, Qt::ControlModifier, true}, false, KeyAction::deliver, 0, 0},
        {"typing", {Qt::Key_A, Qt::NoModifier, true}, false, KeyAction::deliver, 0, 0},
    };
    composer.setInput(u"hello"_s);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        composer.setRunning(c.running);
        sends.clear();
        aborts.clear();
        EXPECT_EQ(composer.handleKey(c.key, nothing), c.action);
        EXPECT_EQ(sends.size(), c.sends);
        EXPECT_EQ(aborts.size(), c.aborts);
    }
}

TEST_F(ComposerModelTest, LongPastesBecomeAttachments)
{
    // Eleven times five letters plus ten line breaks make 65 characters, far below 800, so only
    // the number of lines can turn this into an attachment.
    const QString elevenLines = QStringList(11, u"short"_s).join(u'\n');
    const ComposerModel::Key ctrlV{Qt::Key_V, Qt::ControlModifier, true};
    const struct {
        const char *name;
        ComposerModel::Key key;
        // The first flag says that the clipboard holds a file, the second that it holds an image.
        // Either one outranks the text, so 900 characters beside it are not attached. The last row
        // has 1000 code units, but all the combining marks join the final letter, which leaves 500
        // visible characters, under the limit.
        ComposerModel::Clipboard clipboard;
        KeyAction action;
        std::optional<QString> attached;
    } cases[] = {
        {"801 characters", ctrlV, {false, false, QString(801, u'a')}, KeyAction::swallow, QString(801, u'a')},
        {"800 characters on one line", ctrlV, {false, false, QString(800, u'a')}, KeyAction::deliver, {}},
        {"eleven short lines", ctrlV, {false, false, elevenLines}, KeyAction::swallow, elevenLines},
        {"a file on the clipboard", ctrlV, {true, false, QString(900, u'a')}, KeyAction::deliver, {}},
        {"an image on the clipboard", ctrlV, {false, true, QString(900, u'a')}, KeyAction::deliver, {}},
        {"no text", ctrlV, {false, false, {}}, KeyAction::deliver, {}},
        {"focus elsewhere", {Qt::Key_V, Qt::ControlModifier, false}, {false, false, QString(900, u'a')}, KeyAction::deliver, {}},
        {"combining characters count once", ctrlV, {false, false, QString(500, u'a') + QString(500, QChar(0x301))},
         KeyAction::deliver, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attachments.clear();
        // A swallowed key must not reach the field as well, or the text would land there besides
        // being attached.
        EXPECT_EQ(composer.handleKey(c.key, c.clipboard), c.action);
        if (c.attached) {
            ASSERT_EQ(attachments.items().size(), 1);
            EXPECT_EQ(QString::fromUtf8(attachments.items()[0].data), *c.attached);
            EXPECT_TRUE(attachments.items()[0].pasted);
        } else {
            EXPECT_TRUE(attachments.items().isEmpty());
        }
    }
}

// Whatever made the edit (a menu paste, a drop, a replaced selection), a long insertion
// ends as an attachment and leaves the field as it was.
TEST_F(ComposerModelTest, ALongEditIsDivertedAndTheFieldRestored)
{
    const QString base = u"fix the bug in main"_s;
    const QString paste = QString(900, u'p');
    const QString elevenLines = QStringList(11, u"short"_s).join(u'\n');
    const struct {
        const char *name;
        // The model is given only whole field texts, so the inserted part is what lies between
        // their shared start and shared end. From "aaaa" to 1000 letters, four count as old and
        // 996 are attached. Unlike Ctrl-V, an edit is not judged by its number of lines.
        QString before, after;
        std::optional<QString> attached;
    } cases[] = {
        {"a paste over one selected word", base, u"fix the "_s + paste + u" in main"_s, paste},
        {"appended at the end", base, base + paste, paste},
        {"into an empty field", u""_s, paste, paste},
        {"eleven short lines stay (the field grew by less than the limit)", base, base + elevenLines, {}},
        {"exactly the limit", u""_s, QString(800, u'x'), {}},
        {"one repeated letter", u"aaaa"_s, QString(1000, u'a'), QString(996, u'a')},
    };
    QSignalSpy inputs(&composer, &ComposerModel::inputChanged);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attachments.clear();
        composer.setInput(c.before);
        inputs.clear();
        composer.setInput(c.after);
        // One signal is due even when the edit is diverted and the input ends up as it began,
        // since a bound field still shows the long text and has to be told to put the old one
        // back.
        EXPECT_EQ(inputs.size(), 1);
        if (c.attached) {
            EXPECT_EQ(composer.input(), c.before);
            ASSERT_EQ(attachments.items().size(), 1);
            EXPECT_EQ(QString::fromUtf8(attachments.items()[0].data), *c.attached);
        } else {
            EXPECT_EQ(composer.input(), c.after);
            EXPECT_TRUE(attachments.items().isEmpty());
        }
    }
}

TEST_F(ComposerModelTest, ChipsShowEachKindOfItem)
{
    attachments.addImage(pngOf(Qt::darkCyan), u"shot.png"_s);
    attachments.addPastedText(QString(900, u'a'));
    // Appended ready-made, with its type and bytes given, so the document chip is tested without
    // reading a file.
    attachments.append({u"doc"_s, u"paper.pdf"_s, u"application/pdf"_s, "%PDF-1.4", {}, false});

    const QList<ComposerModel::Chip> chips = composer.chips();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0].face, ComposerModel::Chip::Face::thumbnail);
    EXPECT_FALSE(chips[0].thumbnail.isNull());
    EXPECT_EQ(chips[0].removeLabel, u"Remove shot.png"_s);
    EXPECT_EQ(chips[1].face, ComposerModel::Chip::Face::pastedText);
    EXPECT_EQ(chips[1].title, u"Pasted text"_s);
    EXPECT_EQ(chips[1].detail, u"1 line"_s);
    EXPECT_EQ(chips[1].removeLabel, u"Remove pasted text"_s);
    EXPECT_EQ(chips[2].face, ComposerModel::Chip::Face::document);
    EXPECT_EQ(chips[2].title, u"paper.pdf"_s);
    EXPECT_EQ(chips[2].removeLabel, u"Remove paper.pdf"_s);

    // A chip's id is the key by which its attachment is removed. `chips` is a list obtained
    // earlier, so the count has to be asked of the composer again.
    attachments.remove(chips[1].id);
    EXPECT_EQ(composer.chips().size(), 2);
}

TEST_F(ComposerModelTest, PastesDropsAndPickedFilesGoToTheAttachments)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"a.txt"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("words");
    file.close();

    // The entries hold a path, image bytes and nothing at all; the empty one is skipped, which
    // leaves two items. Image bytes come without a name and are listed as pasted.jpg, although
    // they went in as PNG.
    composer.pasteItems({{path, {}}, {{}, pngOf(Qt::red)}, {{}, {}}});
    ASSERT_EQ(attachments.items().size(), 2);
    EXPECT_EQ(attachments.items()[0].name, u"a.txt"_s);
    EXPECT_EQ(attachments.items()[1].name, u"pasted.jpg"_s);

    EXPECT_FALSE(composer.dropFiles({}));
    EXPECT_TRUE(composer.dropFiles({path}));
    composer.importFiles({path, path});
    // Two from the paste, one from the drop and two from the import make five: the same path is
    // attached again each time, not merged.
    EXPECT_EQ(attachments.items().size(), 5);
}

TEST_F(ComposerModelTest, TheAgentAndToolsMenusShowOnlyWithSomethingToChoose)
{
    EXPECT_FALSE(composer.showsAgentMenu());
    EXPECT_FALSE(composer.showsToolsMenu());

    Wire::Event listed(Wire::EventKind::agents);
    listed.agents = QList<AgentInfo>{{u"build"_s}};
    links.on(u"agents"_s, QList<Wire::Event>{listed});
    Wire::Event servers(Wire::EventKind::mcp);
    servers.mcp = QList<McpServer>{{u"git"_s}};
    links.on(u"mcp"_s, QList<Wire::Event>{servers});
    // Attached before the stores load, because the composer has to pass their changes on as its
    // own signal for a view to learn that the menus should appear.
    QSignalSpy changes(&composer, &ComposerModel::changed);
    QCoro::waitFor(agents.refresh());
    QCoro::waitFor(mcp.load());
    EXPECT_TRUE(composer.showsAgentMenu());
    EXPECT_TRUE(composer.showsToolsMenu());
    EXPECT_FALSE(changes.isEmpty());
}

} // namespace
} // namespace kestrel::test
