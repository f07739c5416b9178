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

// A run of letters as a word of a program's name is written when its case is mixed
// ("Perfect", "Network", "Dispatcher"): a quarter or more vowels (y only in a word without
// others) and no four consonants in a row. Random letters pass the looser test often enough
// that sixteen characters of base64 would.
bool readsAsWord(QStringView word)
{
    if (word.size() < 3 || word.front().isDigit())
        return false;
    const QStringView vowels = std::any_of(word.cbegin(), word.cend(), [](QChar c) {
        return QStringView(u"aeiouAEIOU").contains(c);
    }) ? QStringView(u"aeiouAEIOU") : QStringView(u"aeiouyAEIOUY");
    qsizetype count = 0;
    int consonants = 0;
    for (const QChar c : word) {
        const bool vowel = vowels.contains(c);
        count += vowel ? 1 : 0;
        consonants = vowel ? 0 : consonants + 1;
        if (consonants > 3)
            return false;
    }
    return count * 4 >= word.size();
}

bool hasLower(QStringView value)
{
    return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.isLower(); });
}
bool hasUpper(QStringView value)
{
    return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.isUpper(); });
}

// Letters no one would write as words. In one case: mostly not words, and letters and digits
// that keep changing places. In mixed case, where names of programs are camel-cased words
// ("NetworkManager", "llvm-PerfectShuffle"): what is not such words, capitals that begin no word
// ("VBoxManage" has one), or more capitals than words have.
bool readsRandom(QStringView value)
{
    if (!hasLower(value) || !hasUpper(value)) {
        const QList<QStringView> words = wordsOf(value);
        const qsizetype count = lettersAndDigits(words);
        qsizetype inWords = 0;
        for (const QStringView word : words)
            inWords += wordLike(word) ? word.size() : 0;
        return count > 0 && inWords * 5 < count * 4 && kindChanges(value) * 4 >= value.size();
    }
    qsizetype count = 0;
    qsizetype inWords = 0;
    for (const QStringView step : value.split(u'/')) {
        for (const QStringView part : step.split(QRegularExpression(u"[-_.+]"_s))) {
            const QList<QStringView> words = wordsOf(part);
            const qsizetype letters = lettersAndDigits(words);
            count += letters;
            // A part in one case, of letters only: a word or an abbreviation ("llvm", "gnu").
            if (!(hasLower(part) && hasUpper(part))
                && std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c.isLetter(); })) {
                inWords += letters;
                continue;
            }
            for (const QStringView word : words)
                inWords += readsAsWord(word) ? word.size() : 0;
        }
    }
    qsizetype capitals = 0;
    qsizetype strayCapitals = 0;
    qsizetype letters = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        letters += c.isLetter() ? 1 : 0;
        if (!c.isUpper())
            continue;
        ++capitals;
        strayCapitals += i + 1 < value.size() && value.at(i + 1).isLower() ? 0 : 1;
    }
    return inWords * 5 < count * 4 || strayCapitals >= 2 || capitals * 4 > letters;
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


// A private key written out as text: "-----BEGIN … PRIVATE KEY-----" and its lines.
bool privateKeyBlock(const QString &value)
{
    static const QRegularExpression block(u"-----BEGIN [A-Z0-9 ]*(PRIVATE|ENCRYPTED)[A-Z0-9 ]*-----"_s);
    return block.match(value).hasMatch();
}

// A token that names its issuer ("xoxb-", "github_pat_", "glpat-", "sk_live_", "AIza", "npm_",
// …) and goes on with sixteen or more characters of no words.
bool prefixedToken(const QString &value)
{
    static const QRegularExpression prefixed(
        u"^(xox[a-z]-|xapp-|github_pat_|gh[pousr]_|gl(pat|dt|rt|cbt|ptt|ft|imt|soat|oas)-|[sprk]k_(live|test)_|whsec_|AIza|npm_"
        "|sk-|hf_|pypi-|dop_v1_|shp(at|ss|ca)_|SG\\.|ya29\\.)(?<rest>[A-Za-z0-9_.\\-]{16,})$"_s);
    // An access key id: four letters, then sixteen capitals and digits that may spell a word.
    static const QRegularExpression accessKey(u"^(AKIA|ASIA)[A-Z0-9]{16}$"_s);
    if (accessKey.match(value).hasMatch())
        return true;
    const QRegularExpressionMatch match = prefixed.match(value);
    return match.hasMatch() && !plainWords(match.captured(u"rest"));
}

// A credential by its look alone, whatever it is named: sixteen or more characters of base64,
// base64url or hex (any padding, "+", "/", "-" or "_" among them) that read as random, capitals
// and digits (an access key, base32), a token that names its issuer, a JSON web token or a
// private key. No long option, no assignment, and not a path whose steps are words (a Nix store
// path holds a hash, and names a program).
bool credentialShaped(const QString &value)
{
    if (privateKeyBlock(value))
        return true;
    // "--name" is an option; "-" begins base64url as often as any other character.
    static const QRegularExpression option(u"^--[a-z][a-z0-9-]*(=|$)"_s);
    if (value.isEmpty() || option.match(value).hasMatch())
        return false;
    if (jwtShaped(value) || prefixedToken(value))
        return true;
    qsizetype end = value.size();
    while (end > 0 && value.at(end - 1) == u'=')
        --end;
    const QStringView body = QStringView(value).first(end);
    const QStringView alphabet = u"_-+/";
    if (body.size() < 16 || !std::all_of(body.cbegin(), body.cend(), [&](QChar c) {
            return isAlnum(c.unicode()) || alphabet.contains(c);
        }))
        return false;
    const auto any = [&](bool (*test)(QChar)) { return std::any_of(body.cbegin(), body.cend(), test); };
    const bool lower = any([](QChar c) { return c.isLower(); });
    const bool digit = any([](QChar c) { return c.isDigit(); });
    const bool letter = any([](QChar c) { return c.isLetter(); });
    // Capitals and digits (an access key id, base32): no program is called that.
    if (!lower && digit)
        return true;
    const bool hex = std::all_of(body.cbegin(), body.cend(), [](QChar c) {
        return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') || c == u'-';
    });
    if (hex && lettersAndDigits(wordsOf(body)) >= 32 && digit && letter)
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

// The words of a name, upper case, digits dropped: "NPM_CONFIG__AUTH" is NPM CONFIG AUTH,
// "X-Api-Key" and "apiKey" end in KEY, "PERL5OPT" in OPT.
QStringList nameWords(const QString &name)
{
    QStringList words;
    QString word;
    const auto flush = [&] {
        if (!word.isEmpty() && !word.front().isDigit())
            words.append(word.toUpper());
        word.clear();
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (!isAlnum(c.unicode())) {
            flush();
            continue;
        }
        if (!word.isEmpty()) {
            const QChar before = word.back();
            const bool lowerNext = i + 1 < name.size() && name.at(i + 1).isLower();
            if (c.isDigit() != before.isDigit() || (before.isLower() && c.isUpper())
                || (before.isUpper() && c.isUpper() && lowerNext))
                flush();
        }
        word += c;
    }
    flush();
    return words;
}

// What a variable's or a header's name says its value is.
enum class NameSays {
    Program,  // code, options or a program to run: shown, so the user sees what runs
    Place,    // a file, folder, library, socket, host or URL: shown
    Secret,   // the credential itself: masked whatever it looks like
    Cookies,  // "name=value; …": each value masked, each name shown
    Anything, // says nothing: masked by its look
};

bool endsWithAny(const QString &word, std::initializer_list<QStringView> endings)
{
    return std::any_of(endings.begin(), endings.end(), [&](QStringView e) { return word.endsWith(e); });
}

// A name's last word says what its value is, as in English ("auth type" is a type, "npm config
// auth" an auth, "API key helper" a program): the last word decides, and earlier words only
// where the last one says it carries them ("TOKEN_VALUE", "SECRET_JSON"). A runtime's or git's
// prefix decides nothing by itself (GIT_ACCESS may hold a token, NPM_CONFIG_ACCESS says "public"):
// only the loader's variables and the ones listed below are code whatever they end in
// (GIT_CONFIG_KEY_0 is a setting's name, not a key). What names a secret without saying what it
// is ("AUTH_TYPE", "SECRET_NAME", "KEY_ID") is masked only by its look.
NameSays whatNameSays(const QString &name)
{
    static const QStringList programs{
        u"PATH"_s, u"ENV"_s, u"SHELL"_s, u"HOME"_s, u"IFS"_s, u"PS1"_s, u"PS2"_s, u"PS4"_s, u"PROMPT_COMMAND"_s,
        u"SHELLOPTS"_s, u"BASHOPTS"_s, u"CDPATH"_s, u"GLIBC_TUNABLES"_s, u"GCONV_PATH"_s, u"EDITOR"_s, u"VISUAL"_s,
        u"PAGER"_s, u"BROWSER"_s, u"TERMINAL"_s, u"TMPDIR"_s, u"PHPRC"_s, u"CC"_s, u"CXX"_s, u"CPP"_s, u"FC"_s,
        u"F77"_s, u"F90"_s, u"LD"_s, u"AR"_s, u"AS"_s, u"NM"_s, u"RANLIB"_s, u"STRIP"_s, u"OBJCOPY"_s,
        u"OBJDUMP"_s, u"READELF"_s, u"RUSTC"_s, u"RUSTDOC"_s, u"CARGO"_s, u"GO"_s, u"MAKE"_s, u"CMAKE"_s,
        u"NINJA"_s, u"JAVA"_s, u"JAVAC"_s, u"PYTHON"_s, u"PYTHON3"_s, u"NODE"_s, u"NPM"_s, u"NPX"_s, u"PERL"_s,
        u"RUBY"_s, u"PHP"_s, u"LESS"_s, u"LESSOPEN"_s, u"LESSCLOSE"_s, u"LESSKEY"_s, u"MANOPT"_s, u"GIT_SSH"_s,
        u"GIT_EXTERNAL_DIFF"_s, u"GIT_CONFIG_PARAMETERS"_s, u"GIT_CONFIG_COUNT"_s, u"PERL5LIB"_s, u"PERLLIB"_s,
        u"PERL5DB"_s, u"RUBYLIB"_s, u"PYTHONINSPECT"_s,
    };
    static const QStringList programHeads{
        u"PROCESS"_s, u"HELPER"_s,   u"HELPERS"_s, u"BINARY"_s,   u"BIN"_s,     u"EXE"_s,       u"EXECUTABLE"_s,
        u"PROG"_s,    u"PROGRAM"_s,  u"RUNNER"_s,  u"TOOL"_s,     u"WRAPPER"_s, u"LAUNCHER"_s,  u"INTERPRETER"_s,
        u"HANDLER"_s, u"CLI"_s,      u"DAEMON"_s,  u"COMMAND"_s,  u"CMD"_s,     u"EXEC"_s,      u"PRELOAD"_s,
        u"HOOK"_s,    u"HOOKS"_s,    u"PLUGIN"_s,  u"PLUGINS"_s,  u"LOADER"_s,  u"SCRIPT"_s,    u"SCRIPTS"_s,
        u"OPTIONS"_s, u"OPTS"_s,     u"ARGS"_s,    u"PROVIDER"_s, u"COMPILER"_s, u"LINKER"_s,   u"VIEWER"_s,
        u"DIFF"_s,    u"TUNABLES"_s, u"ENV"_s,
    };
    static const QStringList placeHeads{
        u"FILES"_s,   u"FILENAME"_s, u"DIRS"_s,     u"DIRECTORY"_s, u"FOLDER"_s,  u"SOCK"_s,     u"SOCKET"_s,
        u"URL"_s,     u"URI"_s,      u"HOST"_s,     u"HOSTNAME"_s,  u"SERVER"_s,  u"ENDPOINT"_s, u"JAR"_s,
        u"ENGINE"_s,  u"ADDR"_s,     u"ADDRESS"_s,  u"DOMAIN"_s,    u"PROXY"_s,   u"REGISTRY"_s, u"MODULE"_s,
        u"LOCATION"_s, u"LIB"_s,     u"LIBS"_s,     u"LIBRARY"_s,   u"STORE"_s,
        // Google's and AWS's names for a file of credentials (it may itself name a command).
        u"CREDENTIALS"_s,
    };
    static const QStringList secretHeads{
        u"TOKEN"_s, u"TOKENS"_s, u"SECRET"_s, u"SECRETS"_s, u"PASSWORD"_s, u"PASSWD"_s, u"PWD"_s, u"PASS"_s,
        u"PASSPHRASE"_s, u"PASSCODE"_s, u"KEY"_s, u"KEYS"_s, u"APIKEY"_s, u"CREDENTIAL"_s, u"AUTH"_s,
        u"AUTHORIZATION"_s, u"COOKIE"_s, u"COOKIES"_s,
    };
    // Last words that say the value is the earlier word in another form.
    static const QStringList carrierHeads{
        u"VALUE"_s, u"STRING"_s, u"DATA"_s, u"JSON"_s, u"YAML"_s, u"BASE"_s /* 64 */, u"B"_s /* 64 */, u"HEADER"_s,
        u"HEADERS"_s, u"BODY"_s, u"BLOB"_s, u"PEM"_s, u"CONTENT"_s, u"CONTENTS"_s, u"RAW"_s, u"HASH"_s,
    };
    static const QRegularExpression gitConfig(u"^GIT_CONFIG_(KEY|VALUE)_[0-9]+$"_s);

    const QString upper = name.toUpper().replace(u'-', u'_');
    if (upper.startsWith(u"LD_"_s) || upper.startsWith(u"DYLD_"_s) || programs.contains(upper)
        || gitConfig.match(upper).hasMatch())
        return NameSays::Program;
    if (upper == u"PWD"_s || upper == u"OLDPWD"_s)
        return NameSays::Place;
    const QStringList words = nameWords(name);
    if (words.isEmpty())
        return NameSays::Anything;
    const QString &head = words.back();
    const auto isSecretWord = [&](const QString &word) {
        return secretHeads.contains(word)
               || endsWithAny(word, {u"PASSWORD", u"PASSWD", u"TOKEN", u"SECRET", u"APIKEY", u"PASSPHRASE"});
    };
    if (programHeads.contains(head) || programs.contains(head)
        || endsWithAny(head, {u"PATH", u"HOME", u"FLAGS", u"PAGER", u"EDITOR", u"OPT", u"OPTS", u"STARTUP",
                              u"ASKPASS"}))
        return NameSays::Program;
    if (placeHeads.contains(head) || endsWithAny(head, {u"FILE", u"DIR"}))
        return NameSays::Place;
    if (head.startsWith(u"COOKIE"_s))
        return NameSays::Cookies;
    if (isSecretWord(head) || (carrierHeads.contains(head) && std::any_of(words.cbegin(), words.cend() - 1, isSecretWord)))
        return NameSays::Secret;
    // Bundler reads a host's credentials from BUNDLE_ and the host with "__" for its dots.
    if (upper.startsWith(u"BUNDLE_"_s) && upper.contains(u"__"_s) && !upper.startsWith(u"BUNDLE_MIRROR__"_s))
        return NameSays::Secret;
    return NameSays::Anything;
}

// Whether the whole value is kept from sight. An empty value hides nothing.
bool secretValue(const QString &name, const QString &value)
{
    switch (whatNameSays(name)) {
    case NameSays::Program:
    case NameSays::Place:
        return false;
    case NameSays::Secret:
    case NameSays::Cookies:
        return !value.isEmpty();
    case NameSays::Anything:
        return credentialShaped(value);
    }
    return false;
}

// One character of a value as a URL reader takes it; inside a URL escaped whole ("%3A%2F%2F"),
// "%3A" is ":".
struct Unit {
    char16_t c;
    qsizetype from;
};

QList<Unit> urlUnits(const QString &value, bool unescape)
{
    QList<Unit> units;
    for (qsizetype i = 0; i < value.size(); ++i) {
        bool ok = false;
        const uint decoded =
            unescape && i + 2 < value.size() && value.at(i) == u'%' ? value.mid(i + 1, 2).toUInt(&ok, 16) : 0;
        units.append({ok ? char16_t(decoded) : value.at(i).unicode(), i});
        if (ok)
            i += 2;
    }
    return units;
}

// The stretches of a value that are the credentials of a URL in it ("https://user:SECRET@host",
// "redis://:SECRET@db", "https://TOKEN@host"), of any scheme, written out or escaped inside
// another URL: the password, or the user where there is none (a token is as often written as
// the user). As URL readers do, the user part ends at the last "@" before the path.
QList<std::pair<qsizetype, qsizetype>> urlCredentials(const QString &value)
{
    QList<std::pair<qsizetype, qsizetype>> stretches;
    for (const bool unescape : {false, true}) {
        const QList<Unit> units = urlUnits(value, unescape);
        const auto endOf = [&](qsizetype u) { return u < units.size() ? units.at(u).from : value.size(); };
        for (qsizetype i = 0; i + 2 < units.size(); ++i) {
            if (units.at(i).c != u':' || units.at(i + 1).c != u'/' || units.at(i + 2).c != u'/')
                continue;
            const qsizetype start = i + 3;
            qsizetype stop = start;
            qsizetype at = -1;
            for (; stop < units.size(); ++stop) {
                const char16_t c = units.at(stop).c;
                if (c == u'/' || c == u'?' || c == u'#' || c == u'\\' || QChar::isSpace(c) || c == u'"'
                    || c == u'\'' || c == u'<' || c == u'>' || c == u'&')
                    break;
                if (c == u'@')
                    at = stop;
            }
            i = stop - 1;
            if (at <= start)
                continue;
            qsizetype colon = start;
            while (colon < at && units.at(colon).c != u':')
                ++colon;
            if (colon < at) {
                if (colon + 1 < at)
                    stretches.append({endOf(colon + 1), endOf(at)});
            } else {
                stretches.append({endOf(start), endOf(at)});
            }
        }
    }
    std::sort(stretches.begin(), stretches.end());
    QList<std::pair<qsizetype, qsizetype>> merged;
    for (const auto &stretch : stretches) {
        if (!merged.isEmpty() && stretch.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, stretch.second);
        else
            merged.append(stretch);
    }
    return merged;
}

// "Bearer abc": the scheme stays readable, the credential after it is what may be masked.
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
std::optional<QString> maskedCookies(const QString &value, QString (*show)(const QString &))
{
    QStringList shown;
    for (const QString &pair : value.split(u';')) {
        const QString trimmed = pair.trimmed();
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals <= 0)
            return std::nullopt;
        shown.append(show(trimmed.left(equals + 1)) + masked(trimmed.mid(equals + 1)));
    }
    return shown.join(u"; "_s);
}

// A value shown whole but for the credentials of the URLs in it, which read as the mask alone
// (a password's length is none of the reader's business).
QString withoutUrlCredentials(const QString &value, QString (*show)(const QString &))
{
    const auto stretches = urlCredentials(value);
    if (stretches.isEmpty())
        return show(value);
    QString out;
    qsizetype from = 0;
    for (const auto &[start, end] : stretches) {
        if (start > from)
            out += show(value.mid(from, start - from));
        out += mask;
        from = end;
    }
    return from < value.size() ? out + show(value.mid(from)) : out;
}

// The value as the card shows it: whole, or masked where it is a secret. A header's
// authorization scheme stays readable; the credential after it is what may be masked.
QString shownValue(const QString &name, const QString &value, QString (*show)(const QString &), bool schemes)
{
    if (whatNameSays(name) == NameSays::Cookies) {
        if (auto cookies = maskedCookies(value, show))
            return *cookies;
    }
    const qsizetype from = schemes ? credentialStart(value) : 0;
    if (!secretValue(name, value.mid(from)))
        return withoutUrlCredentials(value, show);
    return (from > 0 ? show(value.left(from)) : QString()) + masked(value.mid(from));
}

} // namespace

bool looksSecret(const QString &name, const QString &value) { return secretValue(name, value); }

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
