#include "desktop/text/codehighlighter.h"

#include "kit/model/filekind.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QCoreApplication>
#include <QJSEngine>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace kestrel::CodeHighlighter {
namespace {

const QString scriptFolder = QStringLiteral("/usr/share/javascript/highlight.js");

struct Entry {
    const char *id;
    const char *names; // whole file names, space-separated
    const char *extensions;
};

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

bool listed(const char *words, const QString &word)
{
    return QString::fromLatin1(words).split(u' ', Qt::SkipEmptyParts).contains(word);
}

// One theme rule: the class chain it selects (the last is the span's own class) and its style.
struct Rule {
    QStringList chain;
    std::optional<QColor> color;
    std::optional<bool> bold;
    std::optional<bool> italic;
};

struct Theme {
    QColor foreground;
    QList<Rule> rules;
};

Theme parseTheme(const QString &css)
{
    Theme theme;
    theme.foreground = QColor(0x3c, 0x38, 0x36);
    QString text = css;
    // Comments go first: a brace inside one would split a rule.
    for (qsizetype at = text.indexOf(u"/*"); at >= 0; at = text.indexOf(u"/*", at)) {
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
        for (const QString &selector : block.left(open).split(u',', Qt::SkipEmptyParts)) {
            Rule rule = style;
            for (const QString &part : selector.simplified().split(u' ', Qt::SkipEmptyParts)) {
                if (!part.startsWith(u'.'))
                    break;
                rule.chain.append(part.mid(1));
            }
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

bool matches(const Rule &rule, const QList<QStringList> &stack)
{
    if (stack.isEmpty() || !stack.constLast().contains(rule.chain.constLast()))
        return false;
    // The earlier classes of the chain are ancestors, in order.
    qsizetype level = stack.size() - 2;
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

QString themeCss(bool dark)
{
    QFile file(scriptFolder + (dark ? QStringLiteral("/styles/gruvbox-dark.css") : QStringLiteral("/styles/gruvbox-light.css")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Runs on the worker only: the engine stays with the thread that made it.
class Worker {
public:
    std::optional<QString> markup(const QString &code, const QString &language)
    {
        if (!m_engine && !start())
            return std::nullopt;
        QJSValue known = m_engine->globalObject().property(QStringLiteral("hljs")).property(QStringLiteral("getLanguage"));
        const QJSValue knownResult = known.call({language});
        if (knownResult.isUndefined() || knownResult.isNull() || knownResult.isError())
            return std::nullopt;
        QJSValue highlight = m_engine->globalObject().property(QStringLiteral("hljs")).property(QStringLiteral("highlight"));
        const QJSValue result = highlight.callWithInstance(m_engine->globalObject().property(QStringLiteral("hljs")),
                                                           {language, code, true});
        if (result.isError() || !result.hasProperty(QStringLiteral("value")))
            return std::nullopt;
        return result.property(QStringLiteral("value")).toString();
    }

    void stop() { m_engine.reset(); }

private:
    bool start()
    {
        QFile file(scriptFolder + QStringLiteral("/highlight.min.js"));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        auto engine = std::make_unique<QJSEngine>();
        // The library looks for a browser's global object to register itself on, and warns
        // through a console that nobody reads here.
        engine->evaluate(QStringLiteral("var self = this; var console = { log: function() {}, warn: function() {},"
                                        " error: function() {}, info: function() {} };"));
        const QJSValue loaded = engine->evaluate(QString::fromUtf8(file.readAll()), file.fileName());
        if (loaded.isError() || !engine->globalObject().property(QStringLiteral("hljs")).isObject())
            return false;
        m_engine = std::move(engine);
        return true;
    }

    std::unique_ptr<QJSEngine> m_engine;
};

void endQueue();

QThreadPool &queue()
{
    // One thread, kept for the process's life, so one engine serves every job in order.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        // A job still running when the application goes ends first: an engine must not be
        // built, or outlive, the application it belongs to.
        qAddPostRoutine(&endQueue);
        return p;
    }();
    return *pool;
}

Worker &worker()
{
    static thread_local Worker w;
    return w;
}

void endQueue()
{
    queue().waitForDone();
    // The worker thread outlives the application, so its engine is put away here, on the
    // thread that made it; left alone, it would hold its whole heap until the process ends.
    queue().start([] { worker().stop(); });
    queue().waitForDone();
}

QCoro::Task<std::optional<Styled>> run(QString code, QString language, bool dark)
{
    auto promise = std::make_shared<QPromise<std::optional<Styled>>>();
    QFuture<std::optional<Styled>> future = promise->future();
    promise->start();
    queue().start([promise, code = std::move(code), language = std::move(language), dark] {
        std::optional<Styled> styled;
        // A job that comes due while the application is going stays plain.
        if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
            promise->addResult(std::move(styled));
            promise->finish();
            return;
        }
        if (const std::optional<QString> markup = worker().markup(code, language))
            styled = fromMarkup(*markup, code, themeCss(dark));
        promise->addResult(std::move(styled));
        promise->finish();
    });
    co_return co_await future;
}

} // namespace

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

QCoro::Task<std::optional<Styled>> highlightFile(QString text, std::optional<QString> language, bool dark)
{
    if (!language || text.toUtf8().size() > byteLimit)
        co_return std::nullopt;
    co_return co_await run(std::move(text), *language, dark);
}

QCoro::Task<std::optional<Styled>> highlight(QString code, std::optional<QString> language, bool dark)
{
    if (!language)
        co_return std::nullopt;
    co_return co_await run(std::move(code), *language, dark);
}

std::optional<Styled> fromMarkup(const QString &markup, const QString &source, const QString &themeCss)
{
    const Theme theme = parseTheme(themeCss);
    Styled styled;
    styled.foreground = theme.foreground;
    QList<QStringList> stack;
    auto addText = [&](const QString &piece) {
        if (piece.isEmpty())
            return;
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
                stack.append(tag.mid(12, tag.size() - 13).toString().split(u' ', Qt::SkipEmptyParts));
            } else {
                return std::nullopt;
            }
            at = end + 1;
        } else if (c == u'&') {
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
    addText(pending);
    // The runs must lie over exactly the code that was asked for.
    if (!stack.isEmpty() || styled.text != source)
        return std::nullopt;
    return styled;
}

} // namespace kestrel::CodeHighlighter
