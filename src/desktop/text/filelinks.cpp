/*
 * Finds mentions of indexed files in text and turns them into in-app URLs that can be read back
 * later. The constructor fills two lookup tables, one of full paths and one of trailing sub-paths,
 * and resolve() strips a token down to a path and looks in them in that order. linkify() feeds
 * resolve() with whole code runs and with pattern matches from plain text, then writes URLs with
 * link(). target() goes the other way, through parseLink() first and resolve() after it.
 */
#include "desktop/text/filelinks.h"

#include "kit/core/characters.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Both patterns are constants, compiled once per process (thread-safely, as function
// statics); one that does not compile is a programming error.
QRegularExpression compiled(const QString &pattern)
{
    QRegularExpression re(pattern, QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid())
        qFatal("FileLinks: pattern does not compile: %s", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

const QRegularExpression &lineSuffixPattern()
{
    // Group 1 holds the line of the ":12:5" form and group 2 that of the "#L7-L9" form, so at most
    // one is captured. Columns and range ends are matched only to be cut off.
    static const QRegularExpression re = compiled(uR"((?::(\d+)(?::\d+)?(?:-\d+)?|#L(\d+)(?:-L?\d+)?)$)"_s);
    return re;
}

const QRegularExpression &pathPattern()
{
    // The look-behind and look-ahead stop a match from beginning or ending inside a longer path.
    // An extension is required, so a bare word such as "Makefile" is not picked out of plain text.
    static const QRegularExpression re = compiled(
        uR"((?<![\w/.~-])(?:[\w.~@+-]*/)*[\w@+-][\w.@+-]*\.[A-Za-z0-9]{1,12}(?::\d+(?::\d+)?(?:-\d+)?|#L\d+(?:-L?\d+)?)?(?![\w/]))"_s);
    return re;
}

bool isWrapper(QChar c)
{
    static constexpr QStringView wrappers = u"`'\"()[]{}<>,;!?";
    return wrappers.contains(c) || isBlank(c);
}

QString cleanEnds(QStringView token)
{
    // Dropping one kind of character can uncover another, so passes repeat until the size stays
    // the same: "(src/a.cpp)." loses "(" and "." first, then ")". Leading dots stay, which keeps
    // "./a.cpp" and ".gitignore" intact.
    for (;;) {
        const qsizetype before = token.size();
        while (!token.isEmpty() && isWrapper(token.front()))
            token = token.mid(1);
        while (!token.isEmpty() && isWrapper(token.back()))
            token.chop(1);
        while (!token.isEmpty() && (token.back() == u'.' || token.back() == u':' || token.back() == u','))
            token.chop(1);
        if (token.size() == before)
            return token.toString();
    }
}

// Unicode decimal digits as a number; nothing when it does not fit.
std::optional<int> decimal(QStringView digits)
{
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : digits) {
        const int digit = c.digitValue();
        if (digit < 0)
            return std::nullopt;
        value = value * 10 + digit;
        // Testing after each digit keeps `value` within int before the next multiplication, so the
        // 64-bit sum cannot overflow however long the digits run.
        if (value > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    return int(value);
}

std::optional<int> signedDecimal(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    // Ten digits at most always fit in 64 bits, so toLongLong() cannot fail here and the int range
    // is checked afterwards.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    const qint64 value = (negative ? -1 : 1) * text.toLongLong();
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return std::nullopt;
    return int(value);
}

// Percent-decoded text, or the text unchanged when one of its escapes is malformed.
QString percentDecoded(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        // Both characters after "%" must be ASCII hex digits. The mask keeps isxdigit() within its
        // permitted argument range, and the separate comparison rejects wider characters whose low
        // bits look like a digit. "a%20b.md" is decoded, while "100%.md" comes back as it was.
        if (i + 2 >= text.size() || !isxdigit(text[i + 1].unicode() & 0x7F) || text[i + 1].unicode() > 0x7F
            || !isxdigit(text[i + 2].unicode() & 0x7F) || text[i + 2].unicode() > 0x7F)
            return text;
    }
    return QUrl::fromPercentEncoding(text.toUtf8());
}

} // namespace

FileLinks::FileLinks(QString root, const QStringList &paths)
    : m_root(std::move(root))
{
    if (m_root.endsWith(u'/'))
        m_root.chop(1);
    for (const QString &path : paths) {
        m_paths.insert(path);
        const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
        // Starting at 1 leaves out the full path, which m_paths already holds: "src/ui/a.cpp" adds
        // "ui/a.cpp" and "a.cpp".
        for (qsizetype start = 1; start < parts.size(); ++start) {
            const QString key = parts.mid(start).join(u'/');
            auto it = m_suffixes.find(key);
            // A second, different path with the same ending empties the entry but keeps the key,
            // so a third path cannot claim it again. The same path listed twice changes nothing.
            if (it == m_suffixes.end())
                m_suffixes.insert(key, path);
            else if (*it && **it != path)
                *it = std::nullopt;
        }
    }
}

std::optional<FileLinks::Target> FileLinks::resolve(QStringView rawToken) const
{
    QString token = cleanEnds(rawToken);
    if (token.isEmpty() || token.contains(u"://"))
        return std::nullopt;
    std::optional<int> line;
    const QRegularExpressionMatch suffix = lineSuffixPattern().match(token);
    if (suffix.hasMatch()) {
        // A number too large for int leaves `line` empty, but the suffix is still cut off and the
        // file can still be found.
        line = decimal(suffix.hasCaptured(1) ? suffix.capturedView(1) : suffix.capturedView(2));
        token.truncate(suffix.capturedStart());
    }
    if (token.startsWith(u"./"))
        token.remove(0, 2);
    if (token.startsWith(u'/')) {
        const QString prefix = m_root + u'/';
        if (!token.startsWith(prefix))
            return std::nullopt;
        token.remove(0, prefix.size());
    }
    if (token.isEmpty())
        return std::nullopt;
    // A full path wins over a sub-path: with "a.cpp" and "src/a.cpp" both indexed, "a.cpp" means
    // the one in the project folder itself.
    if (m_paths.contains(token))
        return Target{token, line};
    const auto it = m_suffixes.constFind(token);
    if (it != m_suffixes.cend() && *it)
        return Target{**it, line};
    return std::nullopt;
}

InlineText FileLinks::linkify(const InlineText &runs) const
{
    InlineText out;
    for (const InlineRun &run : runs) {
        if (!run.link.isEmpty()) {
            InlineMarkdown::append(out, run);
            continue;
        }
        // A code run is resolved as a whole, without the path pattern, so names without an
        // extension can become links here.
        if (run.code) {
            const auto found = resolve(run.text);
            const auto url = found ? link(*found) : std::nullopt;
            InlineRun linked = run;
            if (url)
                linked.link = *url;
            InlineMarkdown::append(out, linked);
            continue;
        }
        qsizetype done = 0;
        auto matches = pathPattern().globalMatch(run.text);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const auto found = resolve(match.capturedView());
            const auto url = found ? link(*found) : std::nullopt;
            // `done` stays where it was, so the text of an unresolved match goes out with the next
            // `before` or with `rest`.
            if (!url)
                continue;
            InlineRun before = run;
            before.text = run.text.mid(done, match.capturedStart() - done);
            if (!before.text.isEmpty())
                InlineMarkdown::append(out, before);
            InlineRun mention = run;
            mention.text = match.captured();
            mention.link = *url;
            InlineMarkdown::append(out, mention);
            done = match.capturedEnd();
        }
        InlineRun rest = run;
        rest.text = run.text.mid(done);
        if (!rest.text.isEmpty())
            InlineMarkdown::append(out, rest);
    }
    return out;
}

std::optional<FileLinks::Target> FileLinks::target(const QString &url) const
{
    if (auto inApp = parseLink(url))
        return inApp;
    const QUrl parsed(url, QUrl::StrictMode);
    QString text;
    if (parsed.isValid() && !parsed.scheme().isEmpty()) {
        if (parsed.scheme() != u"file")
            return std::nullopt;
        // The path is taken still encoded because percentDecoded() below decodes it. Decoding
        // twice would turn "a%2520.md" into "a b.md"-like text instead of "a%20.md".
        text = parsed.path(QUrl::FullyEncoded);
    } else {
        // A relative link of the Markdown source; a "x:" that QUrl took for a scheme has none.
        text = url;
    }
    return resolve(percentDecoded(text));
}

std::optional<QString> FileLinks::link(const Target &target)
{
    QUrl url;
    url.setScheme(scheme.toString());
    url.setHost(u"file"_s);
    // DecodedMode takes the path as literal text, so "%", "?" and "#" in a file name are encoded
    // and parseLink() gets them back. The added "/" is what parseLink() drops with mid(1).
    url.setPath(u'/' + target.path, QUrl::DecodedMode);
    if (target.line) {
        QUrlQuery query;
        query.addQueryItem(u"line"_s, QString::number(*target.line));
        url.setQuery(query);
    }
    if (!url.isValid())
        return std::nullopt;
    return url.toString(QUrl::FullyEncoded);
}

std::optional<FileLinks::Target> FileLinks::parseLink(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != scheme)
        return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded).mid(1);
    if (path.isEmpty())
        return std::nullopt;
    std::optional<int> line;
    const QUrlQuery query(url);
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        // The first "line" item decides; if its value is no number, the target is still returned,
        // without a line.
        if (name == u"line") {
            line = signedDecimal(value);
            break;
        }
    }
    return Target{path, line};
}

} // namespace kestrel
