/*
 * Checks a registered endpoint, builds the address of its listing, and hides credentials in URLs
 * meant for display. validate looks at the provider id and then goes on to validateEndpoint, which
 * relies on modelsURL and isUsableApiKey; the first problem met is the one returned. For masking,
 * maskURLsIn finds the URLs in running text and passes each to the text overload of maskedURL,
 * which calls the QUrl overload only when there is something to hide.
 */
#include "kit/config/modelsource.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace kestrel {

QString trimmedText(QStringView text)
{
    // QString::trimmed knows only a few white-space characters; URLs pasted from a page can
    // carry no-break spaces and the like.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).isSpace())
        ++begin;
    while (end > begin && text.at(end - 1).isSpace())
        --end;
    return text.mid(begin, end - begin).toString();
}

QString ModelSource::effectiveNpm() const
{
    if (npm && !npm->isEmpty())
        return *npm;
    return QString(defaultNpm);
}

std::optional<QString> ModelSource::modelsURL() const
{
    QString text = trimmedText(baseURL);
    if (text.isEmpty())
        return std::nullopt;
    if (text.endsWith(u'/'))
        text.chop(1);
    text += QStringLiteral("/models");
    // Parsed only as a check: strict mode reports bad characters instead of correcting them, and
    // the text itself is returned.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return text;
}

std::optional<QString> ModelSource::validate() const
{
    const QString provider = trimmedText(providerID);
    if (provider.isEmpty())
        return QStringLiteral("The provider id is empty.");
    for (const QChar c : provider) {
        if (c == u'/' || c.isSpace())
            return QStringLiteral("The provider id can't contain slashes or spaces.");
    }
    return validateEndpoint();
}

std::optional<QString> ModelSource::validateEndpoint() const
{
    const QString badURL = QStringLiteral("The base URL must start with http:// or https://.");
    const auto listing = modelsURL();
    if (!listing)
        return badURL;
    const QUrl url(*listing, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // modelsURL accepts any scheme, so "localhost:8080" gets this far with "localhost" read as its
    // scheme, and is refused here.
    if (scheme.isEmpty() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return badURL;
    if (apiKey && !isUsableApiKey(*apiKey))
        return QString(apiKeyControlCharactersMessage);
    return std::nullopt;
}

bool isUsableApiKey(QStringView key)
{
    for (const QChar c : key) {
        const auto category = c.category();
        // Format characters include invisible ones such as the zero-width space, easily pasted
        // along with a key. An empty key passes.
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

QString maskedURL(const QUrl &url)
{
    constexpr QLatin1StringView hidden{"***"};
    QUrl masked = url;
    if (!masked.userInfo().isEmpty())
        masked.setUserInfo(hidden);
    if (masked.hasQuery()) {
        QUrlQuery query(masked);
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto &item : items) {
            // Parameter names stay readable: "?key=abc" becomes "?key=***".
            if (!item.second.isEmpty())
                item.second = hidden;
        }
        query.setQueryItems(items);
        masked.setQuery(query);
    }
    return masked.toString(QUrl::FullyEncoded);
}

QString maskedURL(const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || (url.userInfo().isEmpty() && !url.hasQuery()))
        return text;
    return maskedURL(url);
}

QString maskURLsIn(const QString &text)
{
    // A match runs to the next white space, quote or angle bracket, so punctuation directly after
    // a URL is taken as part of it.
    static const QRegularExpression urls(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]+)"));
    QString out;
    qsizetype last = 0;
    auto it = urls.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += maskedURL(match.captured());
        last = match.capturedEnd();
    }
    // The text after the last match, or the whole text when there was none.
    out += QStringView(text).mid(last);
    return out;
}

} // namespace kestrel
