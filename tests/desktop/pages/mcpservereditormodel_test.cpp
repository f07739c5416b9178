/*
 * Drives McpServerEditorModel from form to request without a real connection: the store it saves
 * through gets its links from ScriptedLinks and its time from ManualTimers. A test hands a form to
 * setForm, reads the result back through configuration, or calls save and looks at the problem
 * text, the finished signal and the requests the links recorded. Answers are scripted by request
 * kind before save is called. They arrive through the event loop, so a test calls settle before
 * checking an outcome, and moves the timers first where an answer is delayed.
 */
#include "desktop/pages/mcpservereditormodel.h"

#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Pairs = QMap<QString, QString>;

// Closes a scripted answer. Sent alone, without a list before it, it makes a save fail.
const Wire::Event done{Wire::EventKind::done};

// Takes several passes because handling one event may queue another. It doesn't wait for scripted
// delays; those pass only through timers.advance.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

Wire::Event listed()
{
    // The list is assigned although it is empty: what marks a save as taken is that a list came,
    // not what it holds.
    Wire::Event event(Wire::EventKind::mcp);
    event.mcp = QList<McpServer>{};
    return event;
}

TEST(McpServerEditorParsing, PairsSplitAtTheFirstSeparatorAndTheLastKeyWins)
{
    // In the first row "NOPE" has no separator and "=x" no key, so both are dropped, while "KEY="
    // stays with an empty value. "K = a=b" splits at the first sign and loses the spaces around
    // it, giving K and "a=b".
    const struct {
        const char *name;
        QString text;
        QChar separator;
        Pairs pairs;
    } cases[] = {
        {"junk lines and an empty value", u"NOPE\n=x\nKEY="_s, u'=', {{u"KEY"_s, {}}}},
        {"later wins", u"A=1\r\nA=2"_s, u'=', {{u"A"_s, u"2"_s}}},
        {"only the first separator splits", u"K = a=b"_s, u'=', {{u"K"_s, u"a=b"_s}}},
        {"header with a colon in its value", u"X-Trace: a:b"_s, u':', {{u"X-Trace"_s, u"a:b"_s}}},
        {"every kind of line break", u"A=1\u2028B=2\u0085C=3\vD=4\fE=5\rF=6"_s, u'=',
         {{u"A"_s, u"1"_s}, {u"B"_s, u"2"_s}, {u"C"_s, u"3"_s}, {u"D"_s, u"4"_s}, {u"E"_s, u"5"_s}, {u"F"_s, u"6"_s}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(McpServerEditorModel::parsePairs(c.text, c.separator), c.pairs);
    }
}

class McpServerEditorTest : public ::testing::Test {
protected:
    // Each call replaces the model, so a reference from an earlier call, or into that model's
    // form, must not be used afterwards. The store and links stay, and requests add up across the
    // models of one test.
    McpServerEditorModel &editor(std::optional<McpServer> existing = {})
    {
        model = std::make_unique<McpServerEditorModel>(store, std::move(existing));
        return *model;
    }
    // Leaves the other fields at the form's defaults, which the tests rely on to give a local
    // server.
    McpServerEditorModel::Form localForm(const QString &name, const QString &commandLine)
    {
        McpServerEditorModel::Form form;
        form.name = name;
        form.commandLine = commandLine;
        return form;
    }

    // Declaration order matters: links are built from the timers, the store from both, and the
    // model from the store. Destruction runs the other way, so the model goes first.
    ManualTimers timers;
    ScriptedLinks links{timers};
    McpRegistryStore store{links.maker(LinkTarget::local(QByteArray(32, 'k'))), timers};
    std::unique_ptr<McpServerEditorModel> model;
};

TEST_F(McpServerEditorTest, TimeoutTextsAreWholeSecondsOrRefusedBeforeAnythingIsSent)
{
    // 0 and -5 are whole numbers, so configuration still carries them and only save refuses them.
    // 12345678901234567890 is past the largest qint64, 9223372036854775807, and is refused like
    // text that is no number. An empty field means no timeout and is no problem.
    const struct {
        QString text;
        std::optional<qint64> timeout;
        std::optional<QString> problem;
    } cases[] = {
        {u"  30\t"_s, 30, {}},
        {u"+30"_s, 30, {}},
        {u""_s, {}, {}},
        {u"0"_s, 0, u"The timeout must be a positive number of seconds."_s},
        {u"-5"_s, -5, u"The timeout must be a positive number of seconds."_s},
        {u"3.5"_s, {}, u"The timeout must be a whole number of seconds."_s},
        {u"abc"_s, {}, u"The timeout must be a whole number of seconds."_s},
        {u"12345678901234567890"_s, {}, u"The timeout must be a whole number of seconds."_s},
    };
    // This text can only come from the link, so seeing it as the problem shows that the form
    // passed the local checks and was sent.
    links.on(u"mcp.save"_s, QList<Wire::Event>{ScriptedLinks::event(u"failed"_s, u"stop here"_s), done});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        McpServerEditorModel &e = editor();
        McpServerEditorModel::Form form = localForm(u"fs"_s, u"npx srv"_s);
        form.timeoutText = c.text;
        e.setForm(form);
        EXPECT_EQ(e.configuration().timeout, c.timeout);
        // The links are shared by all rows, so the count is compared with the one just before this
        // save.
        const size_t before = links.sent().size();
        e.save();
        settle();
        if (c.problem) {
            EXPECT_EQ(e.problem(), c.problem);
            EXPECT_EQ(links.sent().size(), before);
        } else {
            EXPECT_EQ(e.problem(), u"stop here"_s) << "sent, and the Mac's refusal shown";
            EXPECT_EQ(links.sent().size(), before + 1);
        }
    }
}

TEST_F(McpServerEditorTest, FormBecomesAConfigurationOfTheChosenTypeOnly)
{
    McpServerEditorModel &e = editor();
    // The command line is split at runs of whitespace and quotes don't group: "my server" in
    // quotes becomes two arguments, each keeping one quote mark.
    McpServerEditorModel::Form form = localForm(u"  gh \n"_s, u"npx   -y\t\"my server\""_s);
    form.cwd = u"  "_s;
    form.environmentText = u"TOKEN=abc"_s;
    form.url = u"https://ignored.example/mcp"_s;
    form.enabled = false;
    e.setForm(form);
    McpServerConfig local = e.configuration();
    EXPECT_EQ(local.name, u"gh"_s);
    EXPECT_EQ(local.command, (QStringList{u"npx"_s, u"-y"_s, u"\"my"_s, u"server\""_s}));
    EXPECT_FALSE(local.cwd.has_value());
    EXPECT_EQ(local.environment, (Pairs{{u"TOKEN"_s, u"abc"_s}}));
    EXPECT_FALSE(local.url.has_value()) << "the hidden part's fields stay out";
    EXPECT_EQ(local.enabled, false);

    form.type = u"remote"_s;
    form.headersText = u"Authorization: Bearer x"_s;
    form.skipOAuth = true;
    form.enabled = true;
    e.setForm(form);
    McpServerConfig remote = e.configuration();
    EXPECT_EQ(remote.url, u"https://ignored.example/mcp"_s);
    EXPECT_EQ(remote.headers, (Pairs{{u"Authorization"_s, u"Bearer x"_s}}));
    EXPECT_EQ(remote.oauthDisabled, true);
    EXPECT_FALSE(remote.command.has_value());
    EXPECT_FALSE(remote.environment.has_value());
    EXPECT_FALSE(remote.enabled.has_value()) << "on is the default and is not written";

    // The registry's own checks, and Save needs a name.
    form = localForm(u" \t "_s, u"x"_s);
    e.setForm(form);
    EXPECT_FALSE(e.canSave());
    form.name = u"my server"_s;
    e.setForm(form);
    EXPECT_TRUE(e.canSave());
    // canSave asks less than save does: a name with a space in it enables saving, and save then
    // refuses it before any request goes out.
    e.save();
    EXPECT_EQ(e.problem(), u"The name can't contain spaces."_s);
    EXPECT_TRUE(links.sent().empty());
}

TEST_F(McpServerEditorTest, EditingFillsTheFormOnceWithSecretsMaskedAndKeepsThemUnlessRetyped)
{
    McpServerConfig config;
    config.name = u"gh"_s;
    config.type = u"local"_s;
    config.command = QStringList{u"npx"_s, u"-y"_s, u"server-github"_s};
    config.environment = Pairs{{u"TOKEN"_s, u"ghp_secret"_s}, {u"A_MODE"_s, u"fast"_s}};
    config.timeout = 30;
    McpServer server;
    server.name = u"gh"_s;
    server.defaultEnabled = false;
    server.configured = true;
    server.config = config;

    McpServerEditorModel &e = editor(server);
    EXPECT_EQ(e.title(), u"Edit Server"_s);
    const auto &form = e.form();
    EXPECT_EQ(form.commandLine, u"npx -y server-github"_s);
    // QMap keeps its keys sorted, so A_MODE comes before TOKEN whatever the order they were given
    // in.
    EXPECT_EQ(form.environmentText, u"A_MODE=••••••\nTOKEN=••••••"_s);
    EXPECT_FALSE(form.environmentText.contains(u"ghp_secret"_s));
    EXPECT_EQ(form.timeoutText, u"30"_s);
    EXPECT_FALSE(form.defaultEnabled);
    EXPECT_EQ(e.configuration(), config) << "an untouched form saves what is stored";

    McpServerEditorModel::Form edited = form;
    edited.name = u"renamed"_s;
    // One line for each case: a retyped value replaces the stored one, an untouched mask brings
    // back the stored secret, and a mask under a key with nothing stored is taken literally.
    edited.environmentText = u"A_MODE=slow\nTOKEN=••••••\nNEW=••••••"_s;
    e.setForm(edited);
    EXPECT_EQ(e.form().name, u"gh"_s) << "a stored server keeps its name";
    EXPECT_EQ(e.configuration().environment,
              (Pairs{{u"A_MODE"_s, u"slow"_s}, {u"TOKEN"_s, u"ghp_secret"_s}, {u"NEW"_s, u"••••••"_s}}));

    // A server the file does not hold: its one line in the field of its type.
    McpServer reported;
    reported.name = u"remote1"_s;
    reported.type = u"remote"_s;
    reported.summary = u"https://x.example/mcp"_s;
    // This destroys the model behind e and form, so neither may be used from here on.
    McpServerEditorModel &r = editor(reported);
    EXPECT_EQ(r.form().type, u"remote"_s);
    EXPECT_EQ(r.form().url, u"https://x.example/mcp"_s);
    EXPECT_TRUE(r.form().commandLine.isEmpty());
}

TEST_F(McpServerEditorTest, SavingANewServerOffByDefaultAlsoSendsTheDefault)
{
    // The 100ms delay holds the save open long enough to see saving() true and canSave() false
    // before the timers move.
    links.on(u"mcp.save"_s, ScriptedLinks::Script{{{listed(), 100ms}, {done, 0ms}}});
    links.on(u"mcp.defaults"_s, QList<Wire::Event>{listed(), done});
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        McpServerEditorModel &e = editor();
        QSignalSpy finished(&e, &McpServerEditorModel::finished);
        McpServerEditorModel::Form form = localForm(u"fs"_s, u"npx srv"_s);
        form.defaultEnabled = on;
        e.setForm(form);
        e.save();
        EXPECT_TRUE(e.saving());
        EXPECT_FALSE(e.canSave());
        timers.advance(100ms);
        settle();
        EXPECT_EQ(finished.size(), 1);
        EXPECT_FALSE(e.saving());
    }
    QStringList kinds;
    for (const auto &sent : links.sent())
        kinds.append(sent.request.kind);
    // The round with the default on sends one request; the round with it off sends the save and
    // then the default.
    EXPECT_EQ(kinds, (QStringList{u"mcp.save"_s, u"mcp.save"_s, u"mcp.defaults"_s}));
    EXPECT_EQ(links.requests(u"mcp.save"_s)[0].server->name, u"fs"_s);
    EXPECT_EQ(links.requests(u"mcp.defaults"_s)[0].mcp, (QMap<QString, bool>{{u"fs"_s, false}}));
}

TEST_F(McpServerEditorTest, AFailedSaveKeepsTheFormAndSaysWhy)
{
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        QString problem;
    } cases[] = {
        {"refused", {ScriptedLinks::event(u"failed"_s, u"The name is taken."_s), done}, u"The name is taken."_s},
        {"ended without the list", {done}, u"The Mac didn't take the change."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before save asks for it, as each round expects a different answer.
        links.on(u"mcp.save"_s, c.answer);
        McpServerEditorModel &e = editor();
        QSignalSpy finished(&e, &McpServerEditorModel::finished);
        e.setForm(localForm(u"fs"_s, u"npx srv"_s));
        e.save();
        settle();
        EXPECT_EQ(e.problem(), c.problem);
        EXPECT_EQ(finished.size(), 0);
        // The failure ends the saving state, so the same form can be sent again.
        EXPECT_TRUE(e.canSave());
        EXPECT_EQ(e.form().commandLine, u"npx srv"_s);
    }
}

} // namespace
} // namespace kestrel::test
