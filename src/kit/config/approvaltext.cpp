#include "kit/config/approvaltext.h"

#include <algorithm>
#include <array>

namespace kestrel::ApprovalText {
namespace {

bool isPlain(char32_t c)
{
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'))
        return true;
    return c == U'_' || c == U'@' || c == U'%' || c == U'+' || c == U'=' || c == U':' || c == U',' || c == U'.'
        || c == U'/' || c == U'-';
}

// Characters that show as nothing, or move the text around: control and format characters
// (bidirectional overrides, zero-width ones) and line and paragraph separators.
bool isInvisible(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escaped(char32_t c)
{
    switch (c) {
    case U'\n': return QStringLiteral("\\n");
    case U'\t': return QStringLiteral("\\t");
    case U'\r': return QStringLiteral("\\r");
    default: break;
    }
    if (c < 0x100)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    if (c <= 0xFFFF)
        return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

QString fromScalar(char32_t c) { return QString::fromUcs4(&c, 1); }

bool anyOf(const QList<uint> &scalars, bool (*test)(char32_t))
{
    return std::any_of(scalars.cbegin(), scalars.cend(), [test](uint c) { return test(char32_t(c)); });
}

} // namespace

QString shellWord(const QString &word)
{
    if (word.isEmpty())
        return QStringLiteral("''");
    const QList<uint> scalars = word.toUcs4();
    if (std::all_of(scalars.cbegin(), scalars.cend(), [](uint c) { return isPlain(char32_t(c)); }))
        return word;
    if (anyOf(scalars, isInvisible)) {
        QString out = QStringLiteral("$'");
        for (const uint c : scalars) {
            if (c == U'\\' || c == U'\'')
                out += u'\\' + fromScalar(char32_t(c));
            else
                out += isInvisible(char32_t(c)) ? escaped(char32_t(c)) : fromScalar(char32_t(c));
        }
        return out + u'\'';
    }
    QString inner = word;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

QString commandLine(const QStringList &words)
{
    QStringList out;
    out.reserve(words.size());
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // A bare first word holding "=" reads to a shell as a variable, not as the program.
        if (i == 0 && word.contains(u'=') && shellWord(word) == word)
            out.append(u'\'' + word + u'\'');
        else
            out.append(shellWord(word));
    }
    return out.join(u' ');
}

QString visible(const QString &text)
{
    const QList<uint> scalars = text.toUcs4();
    if (!anyOf(scalars, isInvisible))
        return text;
    QString out;
    for (const uint c : scalars)
        out += isInvisible(char32_t(c)) ? escaped(char32_t(c)) : fromScalar(char32_t(c));
    return out;
}

bool looksSecret(const QString &name, const QString &value)
{
    static constexpr std::array<QLatin1StringView, 16> secretNames{
        QLatin1StringView("token"),       QLatin1StringView("secret"),      QLatin1StringView("password"),
        QLatin1StringView("passwd"),      QLatin1StringView("passphrase"),  QLatin1StringView("credential"),
        QLatin1StringView("cookie"),      QLatin1StringView("authorization"), QLatin1StringView("apikey"),
        QLatin1StringView("api_key"),     QLatin1StringView("api-key"),     QLatin1StringView("privatekey"),
        QLatin1StringView("private_key"), QLatin1StringView("private-key"), QLatin1StringView("access_key"),
        QLatin1StringView("access-key"),
    };
    const QString lowerName = name.toLower();
    for (const QLatin1StringView secret : secretNames) {
        if (lowerName.contains(secret))
            return true;
    }
    const QString lowerValue = value.trimmed().toLower();
    for (const char *scheme : {"bearer ", "basic ", "token ", "digest "}) {
        if (lowerValue.startsWith(QLatin1StringView(scheme)))
            return true;
    }
    // One long run of letters and digits, as keys are written. Paths, file names and options
    // (a dot, a slash, a blank) stay readable: they are what decides what runs.
    const QString trimmed = value.trimmed();
    if (trimmed.size() < 20)
        return false;
    bool letter = false;
    bool digit = false;
    for (const QChar c : trimmed) {
        if (c.isDigit() && c.unicode() < 128)
            digit = true;
        else if (c.isLetter() && c.unicode() < 128)
            letter = true;
        else if (c != u'_' && c != u'-' && c != u'+' && c != u'=')
            return false;
    }
    return letter && digit;
}

QStringList environmentLines(const QMap<QString, QString> &environment)
{
    QStringList lines;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        lines.append(visible(it.key()) + u'=' + (looksSecret(it.key(), it.value()) ? mask.toString() : shellWord(it.value())));
    return lines;
}

QStringList headerLines(const QMap<QString, QString> &headers)
{
    QStringList lines;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        lines.append(visible(it.key()) + QStringLiteral(": ")
                     + (looksSecret(it.key(), it.value()) ? mask.toString() : visible(it.value())));
    return lines;
}

} // namespace kestrel::ApprovalText
