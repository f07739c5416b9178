/*
 * Checks code highlighting at three levels: choosing a language from a file name, turning
 * highlight.js markup into coloured runs over the source text, and running the library itself. The
 * first two need nothing installed, while the tests that run the library skip when its script is
 * absent. Highlighting is asynchronous, so the tests wait either through QCoro::waitFor or through
 * a helper that processes events until a future finishes. The queue test drives a HighlightPage
 * directly, because it depends on several jobs being queued before events are processed.
 */
#include "desktop/text/codehighlighter.h"
#include "desktop/previews/highlightpage.h"

#include "support/await.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFuture>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
namespace CH = CodeHighlighter;

TEST(CodeHighlighterTest, TheLanguageComesFromTheNameOrTheExtension)
{
    // A whole name such as CMakeLists.txt can decide the language, otherwise the extension does,
    // and foo.TS shows that its case is ignored. Dockerfile.dev and .bashrc.bak get nothing, since
    // a known name with something added no longer counts as that name. A bare yaml has no dot, so
    // it is not read as an extension.
    const struct {
        QString name;
        std::optional<QString> language;
    } cases[] = {
        {u"Dockerfile"_s, u"dockerfile"_s}, {u"src/Makefile"_s, u"makefile"_s},   {u"GNUmakefile"_s, u"makefile"_s},
        {u"a/b/CMakeLists.txt"_s, u"cmake"_s}, {u".ENV"_s, u"ini"_s},            {u".bashrc"_s, u"bash"_s},
        {u"foo.TS"_s, u"typescript"_s},      {u"x.env"_s, u"ini"_s},              {u"x.h"_s, u"c"_s},
        {u"config.toml"_s, u"ini"_s},        {u"icon.svg"_s, u"xml"_s},           {u"App.vue"_s, u"html"_s},
        {u"README"_s, {}},                   {u"name."_s, {}},                    {u"Dockerfile.dev"_s, {}},
        {u".bashrc.bak"_s, {}},              {u"yaml"_s, {}},                     {u"makefile.am"_s, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(CH::language(c.name), c.language);
    }
}

TEST(CodeHighlighterTest, MarkupBecomesRunsOverTheSourceItself)
{
    // The hljs-function class has no rule of its own here and matters only for keywords nested in
    // it. The comment holding braces sits between two rules, so a parser that took its braces for
    // a block would lose the keyword colour after it.
    const QString css = u".hljs { background: #fff; } .hljs, .hljs-subst { color: #3c3836; }\n"
                        "/* a { brace } in a comment */ .hljs-keyword { color: #9d0006; }\n"
                        ".hljs-function .hljs-keyword { color: #427b58; } .hljs-comment { color: #928374; font-style: italic; }"_s;
    const QString source = u"if (a < b && c) // <b>\nreturn 'x';"_s;
    // Entities make the markup longer than the source: &lt; is four characters here but one in the
    // source. Run positions must count source characters, which puts the comment at 16 and return
    // at 23.
    const QString markup = u"<span class=\"hljs-keyword\">if</span> (a &lt; b &amp;&amp; c) "
                           "<span class=\"hljs-comment\">// &lt;b&gt;</span>\n"
                           "<span class=\"hljs-function\"><span class=\"hljs-keyword\">return</span></span> &#x27;x&#x27;;"_s;
    const std::optional<CH::Styled> styled = CH::fromMarkup(markup, source, css);
    ASSERT_TRUE(styled.has_value());
    EXPECT_EQ(styled->text, source) << "entities read back; the markup never reaches the text";
    EXPECT_EQ(styled->foreground, QColor(0x3c, 0x38, 0x36));
    // Keyword, comment and nested keyword give one run each. Plain text gives none, and neither
    // does the outer function span, which has no rule to apply.
    ASSERT_EQ(styled->runs.size(), 3);
    EXPECT_EQ(styled->runs[0], (CH::Run{0, 2, QColor(0x9d, 0x00, 0x06), false, false}));
    EXPECT_EQ(source.mid(styled->runs[1].start, styled->runs[1].length), u"// <b>"_s);
    EXPECT_TRUE(styled->runs[1].italic);
    EXPECT_EQ(styled->runs[2].color, QColor(0x42, 0x7b, 0x58)) << "a keyword inside a function takes the nested rule";

    // Anything highlight.js does not write, or text that is not the source, is refused.
    EXPECT_FALSE(CH::fromMarkup(u"<b>if</b>"_s, u"if"_s, css).has_value());
    // A span left open is refused even though its text matches the source.
    EXPECT_FALSE(CH::fromMarkup(u"<span class=\"hljs-keyword\">if"_s, u"if"_s, css).has_value());
    EXPECT_FALSE(CH::fromMarkup(u"&nbsp;"_s, u" "_s, css).has_value());
    // The markup is well formed here, but its text differs from the source, so run positions would
    // point at the wrong characters.
    EXPECT_FALSE(CH::fromMarkup(u"if"_s, u"else"_s, css).has_value());
}

TEST(CodeHighlighterTest, TheWorkerHighlightsWithTheSystemsLibraryAndKeepsTheLimits)
{
    if (!QFile::exists(u"/usr/share/javascript/highlight.js/highlight.min.js"_s))
        GTEST_SKIP() << "libjs-highlight.js is not installed";
    const QString code = u"int main() { return 0; } // <script>"_s;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const std::optional<CH::Styled> styled = QCoro::waitFor(CH::highlight(code, u"c"_s, dark));
        ASSERT_TRUE(styled.has_value());
        EXPECT_EQ(styled->text, code);
        // The run must cover exactly the word return. A run that also took in the space or the
        // number beside it would not be found.
        const auto keyword = std::find_if(styled->runs.cbegin(), styled->runs.cend(),
                                          [&](const CH::Run &r) { return code.mid(r.start, r.length) == u"return"_s; });
        ASSERT_NE(keyword, styled->runs.cend());
        // Comparing with the foreground proves that a style was applied without tying the test to
        // the exact colours of a theme.
        EXPECT_NE(keyword->color, styled->foreground);
    }
    EXPECT_FALSE(QCoro::waitFor(CH::highlight(code, std::nullopt, false)).has_value());
    EXPECT_FALSE(QCoro::waitFor(CH::highlight(code, u"no-such-language"_s, false)).has_value());

    // The file limit counts UTF-8 bytes: 300,000 is highlighted, one more byte is not.
    const QString atLimit(CH::byteLimit, u'a');
    EXPECT_TRUE(QCoro::waitFor(CH::highlightFile(atLimit, u"ini"_s, false)).has_value());
    // U+00E9 takes two bytes in UTF-8. With a limit of 300,000 this is 150,001 characters but
    // 300,002 bytes, so a check that counted characters would wrongly let it through.
    const QString twoByte(CH::byteLimit / 2 + 1, QChar(0xE9));
    EXPECT_FALSE(QCoro::waitFor(CH::highlightFile(twoByte, u"ini"_s, false)).has_value());
}

const QString library = u"/usr/share/javascript/highlight.js/highlight.min.js"_s;

// Processes events until the future finishes, for at most 60 seconds. On a timeout it records a
// failure and returns an empty T, because result() would block on an unfinished future. For an
// optional that empty value equals nullopt, so the failure recorded here is what tells a timeout
// from a dropped job.
template <class T>
T settled(QFuture<T> future)
{
    QDeadlineTimer deadline(std::chrono::seconds(60));
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(future.isFinished());
    return future.isFinished() ? future.result() : T{};
}

TEST(CodeHighlighterTest, ANewerJobOfTheSameViewOrTheViewsEndDropsAWaitingJob)
{
    if (!QFile::exists(library))
        GTEST_SKIP() << "libjs-highlight.js is not installed";
    HighlightPage page(library);
    // A job long enough to keep the page busy while the others queue behind it.
    QString big;
    for (int i = 0; i < 3000; ++i)
        big += u"int f%1(int a) { return a * %1; } // line\n"_s.arg(i);
    // This job names no view, so the later jobs cannot replace it. No events are processed until
    // the first settled() call, which keeps the order of the queue below predictable.
    QFuture<std::optional<QString>> busy = page.markup(big, u"cpp"_s);

    QObject view;
    // Held by pointer so that the test can destroy this view while its job is still waiting.
    auto other = std::make_unique<QObject>();
    QFuture<std::optional<QString>> stale = page.markup(u"int a;"_s, u"c"_s, &view);
    QFuture<std::optional<QString>> gone = page.markup(u"int b;"_s, u"c"_s, other.get());
    QFuture<std::optional<QString>> fresh = page.markup(u"int c;"_s, u"c"_s, &view);
    // No events have been processed since stale was queued, so it can only have been finished
    // inside the call that queued fresh for the same view.
    EXPECT_TRUE(stale.isFinished()) << "dropped at once, not when the page comes to it";
    EXPECT_EQ(stale.result(), std::nullopt);
    // Ends the view before its job has had a turn. The job must then give nullopt rather than run
    // for a view that is gone.
    other.reset();
    QFuture<std::optional<QString>> unknown = page.markup(u"x"_s, u"no-such-language"_s);

    EXPECT_TRUE(settled(busy).has_value());
    EXPECT_EQ(settled(gone), std::nullopt);
    const std::optional<QString> markup = settled(fresh);
    ASSERT_TRUE(markup.has_value());
    EXPECT_TRUE(markup->contains(u"hljs-keyword"_s));
    EXPECT_EQ(settled(unknown), std::nullopt);
    // Five jobs were queued and two dropped, stale and gone. The three that ran are busy, fresh
    // and unknown: a language the library lacks still counts as a run.
    EXPECT_EQ(page.jobsRun(), 3) << "the dropped jobs never ran";
    // The failed lookup of an unknown language must not put the page out of service for later
    // jobs.
    EXPECT_EQ(page.state(), HighlightPage::State::ready);
}

TEST(CodeHighlighterTest, EveryLanguageOfTheTableIsKnownToTheLibrary)
{
    if (!QFile::exists(library))
        GTEST_SKIP() << "libjs-highlight.js is not installed";
    // These ids are written out by hand, not read from the lookup, so a language added there is
    // checked here only once its id is added too.
    const QStringList ids = {u"dockerfile"_s, u"makefile"_s, u"cmake"_s,   u"ruby"_s,       u"bash"_s,       u"ini"_s,
                             u"lua"_s,        u"dart"_s,     u"scala"_s,   u"r"_s,          u"perl"_s,       u"elixir"_s,
                             u"haskell"_s,    u"clojure"_s,  u"erlang"_s,  u"gradle"_s,     u"protobuf"_s,   u"less"_s,
                             u"json"_s,       u"latex"_s,    u"dos"_s,     u"powershell"_s, u"swift"_s,      u"typescript"_s,
                             u"javascript"_s, u"python"_s,   u"go"_s,      u"rust"_s,       u"java"_s,       u"kotlin"_s,
                             u"c"_s,          u"cpp"_s,      u"objectivec"_s, u"csharp"_s,  u"yaml"_s,       u"markdown"_s,
                             u"html"_s,       u"css"_s,      u"scss"_s,    u"sql"_s,        u"php"_s,        u"xml"_s,
                             u"diff"_s};
    for (const QString &id : ids) {
        SCOPED_TRACE(id.toStdString());
        // Only the presence of a result is checked, not its colours, so the sample need not be
        // valid code in each language. An id the library does not know gives no result.
        const QString code = id == u"latex" ? u"\\section{Intro} % note"_s : u"x = 1 # note"_s;
        EXPECT_TRUE(QCoro::waitFor(CH::highlight(code, id, false)).has_value());
    }
}

} // namespace
} // namespace kestrel::test
