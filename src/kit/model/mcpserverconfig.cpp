/*
 * Summarises a server configuration on one line and checks it before it is saved. `validate` goes
 * from the name through control characters to the rules of the type and the timeout, returning at
 * the first failure, so the order of the checks decides which message the user sees. It changes
 * nothing in the configuration.
 */
#include "kit/model/mcpserverconfig.h"

#include "kit/core/logtext.h"

#include <QUrl>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// A server's name is also its tool prefix and one segment of OpenCode's URLs, so it keeps to
// the characters that stay the same in all three.
bool isNameCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
}

// White space other than line breaks, at both ends.
QString trimmedOnTheLine(const QString &text)
{
    // Line breaks, including the Unicode line and paragraph separators, count as content here, so
    // trimming stops at them.
    auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isWebURL(const std::optional<QString> &text)
{
    if (!text)
        return false;
    // Strict parsing refuses malformed text, where the default tolerant mode would try to correct
    // it.
    const QUrl url(*text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

} // namespace

QString McpServerConfig::summary() const
{
    if (isLocal())
        return command.value_or(QStringList()).join(u' ');
    // Any type other than "local" lands here, even an unknown one, and an absent URL gives empty
    // text.
    return url.value_or(QString());
}

std::optional<QString> McpServerConfig::validate() const
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return u"The server needs a name."_s;
    // Asked before the general character test, which would refuse a space as well but with a less
    // exact message: "my server" is answered here, "my.server" by the next check.
    if (std::any_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) { return c.isSpace(); }))
        return u"The name can't contain spaces."_s;
    if (!std::all_of(trimmed.cbegin(), trimmed.cend(), isNameCharacter))
        return u"The name can only contain letters, digits, dashes and underscores."_s;
    // The trimmed name is measured, so blanks around it don't count; 100 characters pass and 101
    // don't.
    if (trimmed.size() > maxNameLength)
        return u"The name can't be longer than %1 characters."_s.arg(maxNameLength);
    // What OpenCode passes to a program or puts in a header: a NUL would cut it short there, a
    // line break would start another header.
    const auto controlled = [](const auto &texts) {
        return std::any_of(texts.begin(), texts.end(), [](const QString &t) { return holdsControlCharacter(t); });
    };
    // Header names and values go into one list, so a single test covers both.
    const QStringList headerWords = headers ? headers->keys() + headers->values() : QStringList();
    if (controlled(command.value_or(QStringList())) || holdsControlCharacter(cwd.value_or(QString()))
        || holdsControlCharacter(url.value_or(QString())) || controlled(headerWords)
        || controlled(environment ? environment->keys() : QStringList()))
        return u"The server's command, folder, URL, headers and variable names can't hold control characters (such as a NUL)."_s;
    // Values are held to a looser rule than the variable names above: only a NUL refuses them, so
    // a value of several lines passes.
    if (environment && std::any_of(environment->cbegin(), environment->cend(),
                                   [](const QString &value) { return value.contains(QChar(u'\0')); }))
        return u"An environment variable's value can't hold a NUL."_s;
    if (type == u"local") {
        // Only the first word, the program, must be more than blanks; later words may be empty, as
        // an empty argument is legitimate.
        if (!command || command->isEmpty() || trimmedOnTheLine(command->first()).isEmpty())
            return u"A local server needs a command to run."_s;
    } else if (type == u"remote") {
        if (!isWebURL(url))
            return u"A remote server needs an http or https URL."_s;
    } else {
        return u"The server type must be local or remote."_s;
    }
    // An absent timeout passes; zero and negative numbers don't.
    if (timeout && *timeout < 1)
        return u"The timeout must be a positive number of seconds."_s;
    return std::nullopt;
}

} // namespace kestrel
