#include "kit/config/approvaltext.h"

#include <algorithm>
#include <array>
#include <optional>

#include <QRegularExpression>

using namespace Qt::StringLiterals;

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

namespace {

// The name as one spelling: upper case, a header's dashes as underscores.
QString normalName(const QString &name) { return name.toUpper().replace(u'-', u'_'); }

// Names that end in these name a credential itself; they win over a runtime's prefix
// ("NODE_AUTH_TOKEN" is npm's token, not an option of node's).
bool endsAsCredential(const QString &upper)
{
    static const QStringList suffixes{u"_TOKEN"_s, u"_SECRET"_s, u"_PASSWORD"_s, u"_KEY"_s};
    return std::any_of(suffixes.cbegin(), suffixes.cend(), [&](const QString &s) { return upper.endsWith(s); });
}

// Variables a shell, the loader or a runtime reads as code, options or where to find what it
// runs. Their values are always shown, whatever the name says: hiding one would hide what runs.
bool decidesWhatRuns(const QString &upper)
{
    static const QStringList exact{
        u"PATH"_s, u"ENV"_s, u"BASH_ENV"_s, u"SHELL"_s, u"HOME"_s, u"IFS"_s, u"PS4"_s, u"PROMPT_COMMAND"_s,
        u"SHELLOPTS"_s, u"BASHOPTS"_s, u"CDPATH"_s, u"GLIBC_TUNABLES"_s, u"GCONV_PATH"_s, u"EDITOR"_s,
        u"VISUAL"_s, u"PAGER"_s, u"BROWSER"_s, u"TMPDIR"_s, u"PHPRC"_s,
    };
    static const QStringList prefixes{
        u"LD_"_s,    u"DYLD_"_s,       u"PYTHON"_s, u"PERL"_s, u"RUBY"_s,   u"NODE_"_s,     u"NPM_CONFIG_"_s,
        u"YARN_"_s,  u"BUN_"_s,        u"DENO_"_s,  u"JAVA_"_s, u"JDK_"_s,  u"_JAVA_"_s,    u"GIT_"_s,
        u"BASH_"_s,  u"LUA_"_s,        u"GEM_"_s,   u"BUNDLE_"_s, u"XDG_"_s, u"MALLOC_"_s,
    };
    static const QStringList suffixes{
        u"_OPTIONS"_s, u"_OPTS"_s,   u"_PROVIDER"_s, u"_PATH"_s, u"_COMMAND"_s, u"_CMD"_s,    u"_HOME"_s,
        u"_SHELL"_s,   u"_EXEC"_s,   u"_PRELOAD"_s,  u"_HOOK"_s, u"_HOOKS"_s,   u"_PLUGIN"_s, u"_PLUGINS"_s,
        u"_LOADER"_s,  u"_PROGRAM"_s, u"_SCRIPT"_s,  u"_ASKPASS"_s, u"_CONFIG"_s,
        // Names of a program to run: what they name is seen, however it is spelt.
        u"_PROCESS"_s, u"_HELPER"_s, u"_HELPERS"_s, u"_BINARY"_s, u"_BIN"_s, u"_EXE"_s, u"_EXECUTABLE"_s,
        u"_PROG"_s,    u"_RUNNER"_s, u"_TOOL"_s,    u"_WRAPPER"_s, u"_LAUNCHER"_s, u"_INTERPRETER"_s,
        u"_HANDLER"_s, u"_CLI"_s,    u"_DAEMON"_s,
    };
    if (exact.contains(upper))
        return true;
    auto starts = [&](const QString &p) { return upper.startsWith(p); };
    auto ends = [&](const QString &s) { return upper.endsWith(s); };
    return (!endsAsCredential(upper) && std::any_of(prefixes.cbegin(), prefixes.cend(), starts))
        || std::any_of(suffixes.cbegin(), suffixes.cend(), ends);
}

// Names whose value says where something is: a file or folder (a credentials file may itself
// name a command), a library or a socket something loads or talks to, a host, URL or endpoint
// data goes to. Whatever secret word they hold, the value is a place, and places are shown.
bool namesAPlace(const QString &upper)
{
    static const QStringList suffixes{
        u"_FILE"_s,     u"_FILES"_s,  u"_FILENAME"_s, u"_DIR"_s,     u"_DIRS"_s,    u"_DIRECTORY"_s, u"_FOLDER"_s,
        u"_SOCK"_s,     u"_SOCKET"_s, u"_URL"_s,      u"_URI"_s,     u"_HOST"_s,    u"_HOSTNAME"_s,  u"_SERVER"_s,
        u"_ENDPOINT"_s, u"_JAR"_s,    u"_ENGINE"_s,   u"_ADDR"_s,    u"_ADDRESS"_s, u"_DOMAIN"_s,    u"_PROXY"_s,
        u"_REGISTRY"_s, u"_MODULE"_s, u"_LOCATION"_s, u"CREDENTIALS"_s,
    };
    // Anywhere in the name: AUTH_LIBRARY, TOKEN_LIBS, PASSWORD_STORE_DIR; but a name that ends
    // as a credential names the credential (RELEASE_STORE_PASSWORD is a keystore's password).
    static const QStringList inside{u"_LIB"_s, u"_STORE"_s};
    auto ends = [&](const QString &s) { return upper.endsWith(s); };
    auto holds = [&](const QString &s) { return upper.contains(s); };
    return std::any_of(suffixes.cbegin(), suffixes.cend(), ends)
           || (!endsAsCredential(upper) && std::any_of(inside.cbegin(), inside.cend(), holds));
}

bool namesSecret(const QString &name)
{
    static constexpr std::array<QLatin1StringView, 17> secretWords{
        QLatin1StringView("token"),       QLatin1StringView("secret"),      QLatin1StringView("password"),
        QLatin1StringView("passwd"),      QLatin1StringView("passphrase"),  QLatin1StringView("credential"),
        QLatin1StringView("cookie"),      QLatin1StringView("authorization"), QLatin1StringView("apikey"),
        QLatin1StringView("api_key"),     QLatin1StringView("api-key"),     QLatin1StringView("privatekey"),
        QLatin1StringView("private_key"), QLatin1StringView("private-key"), QLatin1StringView("access_key"),
        QLatin1StringView("access-key"),  QLatin1StringView("auth"),
    };
    const QString lower = name.toLower();
    if (lower == u"key"_s || lower.endsWith(u"_key"_s) || lower.endsWith(u"-key"_s))
        return true;
    return std::any_of(secretWords.cbegin(), secretWords.cend(),
                       [&](QLatin1StringView word) { return lower.contains(word); });
}

bool isAlnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// A JSON web token: three base64url parts, the first an encoded JSON object ("eyJ…").
bool jwtShaped(QStringView value)
{
    const QList<QStringView> parts = value.split(u'.');
    if (parts.size() != 3 || !parts.first().startsWith(u"eyJ"))
        return false;
    return std::all_of(parts.cbegin(), parts.cend(), [](QStringView part) {
        return !part.isEmpty() && std::all_of(part.cbegin(), part.cend(), [](QChar c) {
                   return isAlnum(c.unicode()) || c == u'_' || c == u'-';
               });
    });
}

// A key or a password as they are written under a secret's name: one word of one token
// alphabet (letters, digits and "_-+", base64's "/" inside and "=" padding at its end), and
// nothing a program could take for an option, a path, a file or host name, an assignment or two
// arguments. A "." belongs only to a JSON web token; a short value with "/" is a path.
bool secretShaped(const QString &value)
{
    if (value.isEmpty() || value.startsWith(u'-') || value.startsWith(u'.') || value.startsWith(u'~')
        || value.startsWith(u'/'))
        return false;
    if (value.contains(u'.'))
        return jwtShaped(value);
    qsizetype end = value.size();
    while (end > 0 && value.at(end - 1) == u'=')
        --end;
    if (end == 0)
        return false;
    const QStringView body = QStringView(value).first(end);
    for (const QChar c : body) {
        const char16_t u = c.unicode();
        if (!isAlnum(u) && u != u'_' && u != u'-' && u != u'+' && u != u'/')
            return false;
    }
    // "bin/tool" is a path; a long value with slashes is a path only when it is words.
    if (body.contains(u'/'))
        return body.size() >= 20;
    return true;
}

// Words of a value as a reader splits them: a capitalised or lower-case run of letters, a run
// of capitals, a run of digits; anything else only separates.
QList<QStringView> wordsOf(QStringView value)
{
    QList<QStringView> words;
    const auto lower = [&](qsizetype i) { return i < value.size() && value.at(i) >= u'a' && value.at(i) <= u'z'; };
    const auto upper = [&](qsizetype i) { return i < value.size() && value.at(i) >= u'A' && value.at(i) <= u'Z'; };
    const auto digit = [&](qsizetype i) { return i < value.size() && value.at(i) >= u'0' && value.at(i) <= u'9'; };
    for (qsizetype i = 0; i < value.size();) {
        qsizetype end = i + 1;
        if (upper(i) && lower(i + 1)) {
            while (lower(end))
                ++end;
        } else if (upper(i)) {
            while (upper(end))
                ++end;
        } else if (lower(i)) {
            while (lower(end))
                ++end;
        } else if (digit(i)) {
            while (digit(end))
                ++end;
        } else {
            ++i;
            continue;
        }
        words.append(value.sliced(i, end - i));
        i = end;
    }
    return words;
}

bool isVowel(QChar c) { return QStringView(u"aeiouyAEIOUY").contains(c); }

// A run of letters a person would write: three or more, with a vowel and no five consonants in
// a row ("helper", "Credential", "GNU"); random letters seldom are.
bool wordLike(QStringView word)
{
    if (word.size() < 3 || word.front().isDigit())
        return false;
    bool vowel = false;
    int consonants = 0;
    for (const QChar c : word) {
        vowel = vowel || isVowel(c);
        consonants = isVowel(c) ? 0 : consonants + 1;
        if (consonants >= 5)
            return false;
    }
    return vowel;
}

// Letters and digits that change kind in the middle of a run ("x9Qz"), not counting a capital
// that starts a word.
qsizetype kindChanges(QStringView value)
{
    const auto kind = [](QChar c) { return c.isLower() ? 0 : c.isUpper() ? 1 : c.isDigit() ? 2 : -1; };
    qsizetype changes = 0;
    for (qsizetype i = 1; i < value.size(); ++i) {
        const int was = kind(value.at(i - 1));
        const int now = kind(value.at(i));
        if (was >= 0 && now >= 0 && was != now && !(was == 1 && now == 0))
            ++changes;
    }
    return changes;
}

qsizetype lettersAndDigits(const QList<QStringView> &words)
{
    qsizetype count = 0;
    for (const QStringView word : words)
        count += word.size();
    return count;
}

// Mostly letters no one would write as a word, and kinds that keep changing: random.
bool readsRandom(QStringView value)
{
    const QList<QStringView> words = wordsOf(value);
    const qsizetype count = lettersAndDigits(words);
    if (count == 0)
        return false;
    qsizetype inWords = 0;
    for (const QStringView word : words)
        inWords += wordLike(word) ? word.size() : 0;
    return inWords * 5 < count * 4 && kindChanges(value) * 10 >= count;
}

// A folder or file name of words ("bin", "gnupg", "2"), as the steps of a path are.
bool wordy(QStringView step)
{
    const QList<QStringView> words = wordsOf(step);
    return std::any_of(words.cbegin(), words.cend(), wordLike)
           && std::all_of(words.cbegin(), words.cend(), [](QStringView word) {
                  return wordLike(word) || (word.front().isDigit() && word.size() <= 2);
              });
}

// Words only, letters and the marks of names and paths between them: "store", "oauth",
// "git-credential-store", "/usr/bin/pass". What such a value says is meant to be read.
bool plainWords(const QString &value)
{
    const QList<QStringView> words = wordsOf(value);
    return !words.isEmpty() && std::all_of(words.cbegin(), words.cend(), wordLike)
           && std::all_of(value.cbegin(), value.cend(), [](QChar c) {
                  return c.isLetter() || c == u'-' || c == u'_' || c == u'.' || c == u'/' || c == u'~';
              });
}

// A credential by its look alone, whatever it is named: sixteen or more letters and digits
// that read as random (base64 or base64url with any padding or slashes, hex, an access key's
// capitals and digits, a prefixed token), or a JSON web token. Nothing a shell would treat as
// code, no long option and no assignment, and not a path whose steps are words (a Nix store path
// holds a hash, and names a program).
bool credentialShaped(const QString &value)
{
    // "--name" is an option; one "-" begins base64url as often as any other character.
    if (value.isEmpty() || value.startsWith(u"--"))
        return false;
    const QStringView extra = u"_-+/=.~:@%,!#^*";
    if (!std::all_of(value.cbegin(), value.cend(), [&](QChar c) { return isAlnum(c.unicode()) || extra.contains(c); }))
        return false;
    if (jwtShaped(value))
        return true;
    qsizetype end = value.size();
    while (end > 0 && value.at(end - 1) == u'=')
        --end;
    const QStringView body = QStringView(value).first(end);
    if (body.contains(u'='))
        return false;
    const qsizetype count = lettersAndDigits(wordsOf(body));
    if (count < 16)
        return false;
    const auto any = [&](bool (*test)(QChar)) { return std::any_of(body.cbegin(), body.cend(), test); };
    const bool lower = any([](QChar c) { return c.isLower(); });
    const bool digit = any([](QChar c) { return c.isDigit(); });
    const bool letter = any([](QChar c) { return c.isLetter(); });
    // Capitals and digits (an access key id, base32): no program is called that.
    if (!lower && digit)
        return true;
    static const QRegularExpression accessKey(u"^(AKIA|ASIA)[A-Z0-9]{16}$"_s);
    if (accessKey.match(body).hasMatch())
        return true;
    const bool hex = std::all_of(body.cbegin(), body.cend(), [](QChar c) {
        return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') || c == u'-';
    });
    if (hex && count >= 32 && digit && letter)
        return true;
    if (!readsRandom(body))
        return false;
    if (body.startsWith(u'/') || body.startsWith(u'~') || body.startsWith(u'.')) {
        const QList<QStringView> steps = body.split(u'/', Qt::SkipEmptyParts);
        const auto words = std::count_if(steps.cbegin(), steps.cend(), wordy);
        if (words >= 2 && words * 2 >= steps.size())
            return false;
    }
    return true;
}

// Past an authorization scheme ("Bearer abc") even a word is the credential.
bool secretValue(const QString &name, const QString &value, bool afterScheme)
{
    const QString upper = normalName(name);
    if (decidesWhatRuns(upper) || namesAPlace(upper))
        return false;
    return credentialShaped(value)
           || (namesSecret(name) && secretShaped(value) && (afterScheme || !plainWords(value)));
}

// "Bearer abc…": the scheme stays readable, the credential after it is what may be masked.
qsizetype credentialStart(const QString &value)
{
    const QString lower = value.toLower();
    for (const char *scheme : {"bearer ", "basic ", "token ", "digest "}) {
        if (lower.startsWith(QLatin1StringView(scheme)))
            return qsizetype(qstrlen(scheme));
    }
    return 0;
}

// Masked, with its length, and its last four characters where that leaves most of it hidden,
// so two keys can be told apart.
QString masked(const QString &secret)
{
    const QString count = secret.size() == 1 ? u"1 character"_s : QStringLiteral("%1 characters").arg(secret.size());
    if (secret.size() < 12)
        return mask.toString() + u" ("_s + count + u')';
    return mask.toString() + secret.right(4) + u" ("_s + count + u')';
}

// "name=value; name2=value2" under a cookie's name: each value is a session's secret, each name
// stays readable. Nothing when the text is no such list.
std::optional<QString> maskedCookies(const QString &name, const QString &value, QString (*show)(const QString &))
{
    const QString upper = normalName(name);
    if (!upper.contains(u"COOKIE"_s) || namesAPlace(upper) || decidesWhatRuns(upper) || !value.contains(u'='))
        return std::nullopt;
    QStringList shown;
    for (const QString &pair : value.split(u';')) {
        const QString trimmed = pair.trimmed();
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals <= 0)
            return std::nullopt;
        const QString secret = trimmed.mid(equals + 1);
        if (!secretShaped(secret))
            return std::nullopt;
        shown.append(show(trimmed.left(equals + 1)) + masked(secret));
    }
    return shown.join(u"; "_s);
}

// The value as the card shows it: whole, or masked where it is a secret. A header's
// authorization scheme stays readable; the credential after it is what may be masked.
QString shownValue(const QString &name, const QString &value, QString (*show)(const QString &), bool schemes)
{
    if (auto cookies = maskedCookies(name, value, show))
        return *cookies;
    const qsizetype from = schemes ? credentialStart(value) : 0;
    if (!secretValue(name, value.mid(from), from > 0))
        return show(value);
    return (from > 0 ? show(value.left(from)) : QString()) + masked(value.mid(from));
}

} // namespace

bool looksSecret(const QString &name, const QString &value) { return secretValue(name, value, false); }

QStringList environmentLines(const QMap<QString, QString> &environment)
{
    QStringList lines;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        lines.append(visible(it.key()) + u'=' + shownValue(it.key(), it.value(), shellWord, false));
    return lines;
}

QStringList headerLines(const QMap<QString, QString> &headers)
{
    QStringList lines;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        lines.append(visible(it.key()) + QStringLiteral(": ") + shownValue(it.key(), it.value(), visible, true));
    return lines;
}

} // namespace kestrel::ApprovalText
