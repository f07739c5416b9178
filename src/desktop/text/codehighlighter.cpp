/*
 * Turns source code into plain text with styled runs, by letting highlight.js mark it up and
 * reading its spans back. language() picks the language from a file name; highlightFile() and
 * highlight() pass the code to run(), which awaits the markup and converts it on a pool thread.
 * Styles come from a light or dark style sheet, reduced to rules on class names. An absent
 * language, an absent engine or markup that does not read back exactly gives nullopt.
 */
#include "desktop/text/codehighlighter.h"

#include "desktop/engines/previewengines.h"
#include "kit/model/filekind.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace kestrel::CodeHighlighter {
namespace {

const QString scriptFolder = QStringLiteral("/usr/share/javascript/highlight.js");

// Words must be lower case, because language() lowers the name before it compares.
struct Entry {
    const char *id;
    const char *names; // whole file names, space-separated
    const char *extensions;
};

// The first row that lists a word wins, so a word belongs in one row only.
const Entry table[] = {
    {"dockerfile", "dockerfile", ""},
    {"makefile", "makefile gnumakefile", "mk"},
    {"cmake", "cmakelists.txt", ""},
    {"ruby", "gemfile podfile rakefile fastfile appfile", "rb"},
    {"bash", ".zshrc .bashrc .bash_profile .zprofile .profile", "fish sh bash zsh"},
    {"ini", ".gitignore .gitattributes .env .editorconfig .npmrc", "cfg conf env toml ini"},
    {"lua", "", "lua"},
    {"dart", "", "dart"},
    {"scala", "", "scala sc"},
    {"r", "", "r"},
    {"perl", "", "pl pm"},
    {"elixir", "", "ex exs"},
    {"haskell", "", "hs"},
    {"clojure", "", "clj cljs edn"},
    {"erlang", "", "erl"},
    {"gradle", "", "gradle"},
    {"protobuf", "", "proto"},
    {"less", "", "less"},
    {"json", "", "jsonc json5 jsonl json"},
    {"latex", "", "tex"},
    {"dos", "", "bat cmd"},
    {"powershell", "", "ps1"},
    {"swift", "", "swift"},
    {"typescript", "", "ts tsx mts cts"},
    {"javascript", "", "js jsx mjs cjs"},
    {"python", "", "py"},
    {"go", "", "go"},
    {"rust", "", "rs"},
    {"java", "", "java"},
    {"kotlin", "", "kt kts"},
    {"c", "", "c h"},
    {"cpp", "", "cpp cc cxx hpp"},
    {"objectivec", "", "m mm"},
    {"csharp", "", "cs"},
    {"yaml", "", "yaml yml"},
    {"markdown", "", "md markdown"},
    {"html", "", "html htm astro vue svelte"},
    {"css", "", "css"},
    {"scss", "", "scss sass"},
    {"sql", "", "sql"},
    {"php", "", "php"},
    {"xml", "", "xml plist entitlements storyboard xib svg"},
    {"diff", "", "diff patch"},
};

// Splitting makes this a whole-word test, so "c" is not found inside "cpp".
bool listed(const char *words, const QString &word)
{
    return QString::fromLatin1(words).split(u' ', Qt::SkipEmptyParts).contains(word);
}

// One theme rule: the class chain it selects (the last is the span's own class) and its style.
struct Rule {
    // An unset property leaves whatever an earlier rule gave. Chains kept in a theme are never
    // empty, which matches() relies on.
    QStringList chain;
    std::optional<QColor> color;
    std::optional<bool> bold;
    std::optional<bool> italic;
};

struct Theme {
    QColor foreground;
    QList<Rule> rules;
};

// Reads just the CSS needed here: cut at each closing brace, then into declarations and selectors.
// Properties other than colour, weight and slant are ignored.
Theme parseTheme(const QString &css)
{
    Theme theme;
    // Stands when the sheet is empty or sets no colour for .hljs.
    theme.foreground = QColor(0x3c, 0x38, 0x36);
    QString text = css;
    // Comments go first: a brace inside one would split a rule.
    for (qsizetype at = text.indexOf(u"/*"); at >= 0; at = text.indexOf(u"/*", at)) {
        // An unclosed comment takes the rest of the sheet with it.
        const qsizetype end = text.indexOf(u"*/", at + 2);
        text.remove(at, end < 0 ? text.size() - at : end + 2 - at);
    }
    for (const QString &block : text.split(u'}', Qt::SkipEmptyParts)) {
        const qsizetype open = block.indexOf(u'{');
        if (open < 0)
            continue;
        Rule style;
        for (const QString &declaration : block.mid(open + 1).split(u';', Qt::SkipEmptyParts)) {
            const qsizetype colon = declaration.indexOf(u':');
            // "700" and "bold" both count as bold; "normal" reads as 0 and gives an explicit
            // false, which can undo an earlier rule's bold.
            if (colon < 0)
                continue;
            const QString name = declaration.left(colon).trimmed();
            const QString value = declaration.mid(colon + 1).trimmed();
            if (name == u"color" && QColor::isValidColorName(value))
                style.color = QColor::fromString(value);
            else if (name == u"font-weight")
                style.bold = value == u"bold" || value.toInt() >= 600;
            else if (name == u"font-style")
                style.italic = value == u"italic";
        }
        // Each selector of a comma list gets its own copy of the style: ".a, .b .c" makes the
        // chains {a} and {b, c}.
        for (const QString &selector : block.left(open).split(u',', Qt::SkipEmptyParts)) {
            Rule rule = style;
            // Reading stops at the first part that is not a class. "pre code.hljs" stops at once,
            // so its chain is empty and the rule is dropped.
            for (const QString &part : selector.simplified().split(u' ', Qt::SkipEmptyParts)) {
                if (!part.startsWith(u'.'))
                    break;
                rule.chain.append(part.mid(1));
            }
            // The base class sets the default text colour and makes no rule of its own.
            if (rule.chain == QStringList{QStringLiteral("hljs")}) {
                if (rule.color)
                    theme.foreground = *rule.color;
            } else if (!rule.chain.isEmpty()) {
                theme.rules.append(rule);
            }
        }
    }
    return theme;
}

// The chain's last class must be on the innermost open span; the others may sit on spans further
// out, with gaps between them.
bool matches(const Rule &rule, const QList<QStringList> &stack)
{
    if (stack.isEmpty() || !stack.constLast().contains(rule.chain.constLast()))
        return false;
    // The earlier classes of the chain are ancestors, in order.
    qsizetype level = stack.size() - 2;
    // Taking the nearest fitting ancestor leaves the most levels for the remaining classes, so no
    // backtracking is needed. Chain {a, c} over spans a, b, c skips b, finds a and matches.
    for (qsizetype i = rule.chain.size() - 2; i >= 0; --i) {
        while (level >= 0 && !stack[level].contains(rule.chain[i]))
            --level;
        if (level < 0)
            return false;
        --level;
    }
    return true;
}

Run styleOf(const Theme &theme, const QList<QStringList> &stack)
{
    Run run;
    // Plain selectors first, then those naming ancestors, which are more specific.
    for (int pass = 0; pass < 2; ++pass) {
        // Within a pass later rules overwrite earlier ones, property by property. With ".a .b"
        // blue and ".b" red, a b inside an a is blue whichever comes first in the sheet.
        for (const Rule &rule : theme.rules) {
            if ((rule.chain.size() > 1) != (pass == 1) || !matches(rule, stack))
                continue;
            if (rule.color)
                run.color = *rule.color;
            if (rule.bold)
                run.bold = *rule.bold;
            if (rule.italic)
                run.italic = *rule.italic;
        }
    }
    return run;
}

// An unreadable file gives an empty sheet, which parses to a theme with the default foreground and
// no rules.
QString themeCss(bool dark)
{
    QFile file(scriptFolder + (dark ? QStringLiteral("/styles/gruvbox-dark.css") : QStringLiteral("/styles/gruvbox-light.css")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Each theme is read and parsed once for the process, on whichever thread first needs it.
const Theme &theme(bool dark)
{
    // The first call loads both themes, whichever was asked for. The language guards this
    // initialisation, so pool threads may arrive together; a failed read also lasts for the
    // process.
    static const Theme light = parseTheme(themeCss(false));
    static const Theme darkTheme = parseTheme(themeCss(true));
    return dark ? darkTheme : light;
}

// One pass over the markup, with `stack` holding the classes of each open span. `<span
// class="k">if</span> x` gives the text "if x" and, if the theme styles k, one run at 0 of length
// 2. Any other tag or an unknown entity ends the reading with nullopt.
std::optional<Styled> fromMarkup(const QString &markup, const QString &source, const Theme &theme)
{
    Styled styled;
    styled.foreground = theme.foreground;
    QList<QStringList> stack;
    auto addText = [&](const QString &piece) {
        if (piece.isEmpty())
            return;
        // Offsets count UTF-16 units, as QString does.
        const int start = int(styled.text.size());
        styled.text += piece;
        if (stack.isEmpty())
            return;
        Run run = styleOf(theme, stack);
        if (!run.color.isValid() && !run.bold && !run.italic)
            return;
        run.start = start;
        run.length = int(piece.size());
        if (!styled.runs.isEmpty()) {
            Run &last = styled.runs.last();
            // Touching runs of equal style become one: start 0, length 3 followed by start 3,
            // length 2 ends as length 5.
            if (last.start + last.length == run.start && last.color == run.color && last.bold == run.bold &&
                last.italic == run.italic) {
                last.length += run.length;
                return;
            }
        }
        styled.runs.append(run);
    };
    qsizetype at = 0;
    QString pending;
    while (at < markup.size()) {
        const QChar c = markup[at];
        if (c == u'<') {
            // Text gathered so far belongs to the spans open before this tag, so it is flushed
            // before the stack changes.
            addText(pending);
            pending.clear();
            const qsizetype end = markup.indexOf(u'>', at);
            if (end < 0)
                return std::nullopt;
            const QStringView tag = QStringView(markup).mid(at + 1, end - at - 1);
            if (tag == u"/span") {
                if (stack.isEmpty())
                    return std::nullopt;
                stack.removeLast();
            } else if (tag.startsWith(u"span class=\"") && tag.endsWith(u'"')) {
                // 12 is the length of the prefix up to and including the opening quote; 13 also
                // leaves out the closing one.
                stack.append(tag.mid(12, tag.size() - 13).toString().split(u' ', Qt::SkipEmptyParts));
            } else {
                return std::nullopt;
            }
            at = end + 1;
        } else if (c == u'&') {
            // The accepted entities end within five characters of the ampersand, so a distant
            // semicolon is refused.
            const qsizetype end = markup.indexOf(u';', at);
            if (end < 0 || end - at > 8)
                return std::nullopt;
            const QStringView entity = QStringView(markup).mid(at + 1, end - at - 1);
            if (entity == u"amp")
                pending += u'&';
            else if (entity == u"lt")
                pending += u'<';
            else if (entity == u"gt")
                pending += u'>';
            else if (entity == u"quot")
                pending += u'"';
            else if (entity == u"#x27" || entity == u"#39")
                pending += u'\'';
            else
                return std::nullopt;
            at = end + 1;
        } else {
            pending += c;
            ++at;
        }
    }
    // Text after the last tag is still pending and must be added before the comparison below.
    addText(pending);
    // The runs must lie over exactly the code that was asked for.
    if (!stack.isEmpty() || styled.text != source)
        return std::nullopt;
    return styled;
}


// Code and language are taken by value, so they live in the coroutine across its suspensions.
QCoro::Task<std::optional<Styled>> run(QString code, QString language, bool dark, const QObject *owner)
{
    // The library runs in a web page of the previews module; without it code shows unstyled.
    engines::Engines *engines = engines::load();
    if (!engines)
        co_return std::nullopt;
    // The system's highlight.js knows TeX by its older name.
    if (language == u"latex")
        language = QStringLiteral("tex");
    const std::optional<QString> markup = co_await engines->highlightMarkup(code, std::move(language), owner);
    if (!markup)
        co_return std::nullopt;
    // Reading the markup back takes a few milliseconds for a large file: not on the main thread.
    auto promise = std::make_shared<QPromise<std::optional<Styled>>>();
    // QPromise can only be moved; the shared pointer lets the task hold it until the result is in.
    QFuture<std::optional<Styled>> future = promise->future();
    promise->start();
    // The task owns its markup and code, so it does not reach into the coroutine's frame from
    // another thread.
    QThreadPool::globalInstance()->start([promise, markup = *markup, code = std::move(code), dark] {
        promise->addResult(fromMarkup(markup, code, theme(dark)));
        // Completes the future, which lets the waiting coroutine go on.
        promise->finish();
    });
    co_return co_await future;
}

} // namespace

// Whole names are tried over the entire table before extensions: "src/CMakeLists.txt" becomes
// "cmakelists.txt" and gives cmake, though txt is in no row.
std::optional<QString> language(const QString &nameOrPath)
{
    const QString name = nameOrPath.section(u'/', -1).toLower();
    for (const Entry &e : table) {
        if (listed(e.names, name))
            return QString::fromLatin1(e.id);
    }
    const QString extension = FileKind::extension(name);
    if (extension.isEmpty())
        return std::nullopt;
    for (const Entry &e : table) {
        if (listed(e.extensions, extension))
            return QString::fromLatin1(e.id);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<Styled>> highlightFile(QString text, std::optional<QString> language, bool dark,
                                                 const QObject *owner)
{
    // The limit counts UTF-8 bytes, not characters: "é" counts as two. Text of exactly byteLimit
    // still passes.
    if (!language || text.toUtf8().size() > byteLimit)
        co_return std::nullopt;
    co_return co_await run(std::move(text), *language, dark, owner);
}

// Unlike highlightFile(), sets no limit on size.
QCoro::Task<std::optional<Styled>> highlight(QString code, std::optional<QString> language, bool dark,
                                             const QObject *owner)
{
    if (!language)
        co_return std::nullopt;
    co_return co_await run(std::move(code), *language, dark, owner);
}

// Parses the given sheet on each call and needs neither the engine nor the installed themes.
std::optional<Styled> fromMarkup(const QString &markup, const QString &source, const QString &themeCss)
{
    return fromMarkup(markup, source, parseTheme(themeCss));
}

} // namespace kestrel::CodeHighlighter
