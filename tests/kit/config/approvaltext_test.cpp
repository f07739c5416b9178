#include "kit/config/approvaltext.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Fresh random values of the shapes credentials come in, from one seed a failure prints.
class Draw
{
public:
    explicit Draw(quint32 seed) : m_random(seed) {}

    int between(int low, int high) { return low + int(m_random.bounded(high - low + 1)); }
    QString of(QStringView alphabet, int length)
    {
        QString out;
        for (int i = 0; i < length; ++i)
            out += alphabet.at(m_random.bounded(int(alphabet.size())));
        return out;
    }
    QByteArray bytes(int count)
    {
        QByteArray out(count, Qt::Uninitialized);
        for (char &c : out)
            c = char(m_random.bounded(256));
        return out;
    }
    template <typename T> const T &pick(const QList<T> &from) { return from.at(m_random.bounded(int(from.size()))); }

    QString alnum(int length) { return of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length); }
    QString digits(int length) { return of(u"0123456789", length); }
    QString hex(int length) { return of(u"0123456789abcdef", length); }
    QString base64(int count, QByteArray::Base64Options options)
    {
        return QString::fromLatin1(bytes(count).toBase64(options));
    }
    QString pem()
    {
        const QString label = pick(QList<QString>{u"PRIVATE KEY"_s, u"RSA PRIVATE KEY"_s, u"EC PRIVATE KEY"_s,
                                                  u"OPENSSH PRIVATE KEY"_s, u"ENCRYPTED PRIVATE KEY"_s});
        QString body = base64(between(100, 1200), QByteArray::Base64Encoding);
        for (qsizetype at = 64; at < body.size(); at += 65)
            body.insert(at, u'\n');
        return u"-----BEGIN "_s + label + u"-----\n"_s + body + u"\n-----END "_s + label + u"-----\n"_s;
    }
    QString jwt()
    {
        const auto part = [&](int n) { return base64(n, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals); };
        return u"eyJ"_s + part(between(12, 40)) + u'.' + part(between(20, 200)) + u'.' + part(32);
    }

private:
    QRandomGenerator m_random;
};

QString line(const QString &name, const QString &value)
{
    if (name.contains(u'-'))
        return ApprovalText::headerLines({{name, value}}).value(0);
    return ApprovalText::environmentLines({{name, value}}).value(0);
}

quint32 freshSeed()
{
    return QRandomGenerator::global()->generate();
}

// One credential of a shape: the whole value, and what of it must not be read (all of it, or
// the password of a URL).
struct Credential {
    QString value;
    QString secret;
};
using Shape = std::function<Credential(Draw &)>;
Credential whole(const QString &value) { return {value, value}; }

Shape base64Shape(int low, int high, QByteArray::Base64Options options)
{
    return [=](Draw &d) { return whole(d.base64(d.between(low, high), options)); };
}

const QByteArray::Base64Options padded = QByteArray::Base64Encoding;
const QByteArray::Base64Options unpadded = QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals;
const QByteArray::Base64Options urlSafe = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// A URL of any scheme with a password (or a token as its user), the password sometimes with
// characters escaped and the whole URL sometimes escaped inside another one's query.
Credential urlWithCredentials(Draw &d)
{
    const QString scheme = d.pick(QList<QString>{u"https"_s, u"http"_s, u"redis"_s, u"rediss"_s, u"postgres"_s,
                                                 u"mysql"_s, u"mongodb+srv"_s, u"amqp"_s, u"ftp"_s, u"git+ssh"_s,
                                                 u"s3"_s, u"ldap"_s});
    const QString host = d.pick(QList<QString>{u"db"_s, u"example.com"_s, u"10.0.0.7:6379"_s, u"[::1]:5432"_s,
                                               u"cache.internal"_s});
    const QString tail = d.pick(QList<QString>{QString(), u"/"_s, u"/app?sslmode=require"_s, u"/0"_s, u"#x"_s});
    QString secret = d.alnum(d.between(8, 40));
    QString spelt = secret;
    const int form = d.between(0, 4);
    if (form == 3) {
        // A password with the characters a URL must escape, escaped.
        secret = d.of(u"abcXYZ0189@:/?#%!$&'()*+,;= ", d.between(8, 24));
        spelt = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    }
    const QString userinfo = form == 0 ? u":"_s + spelt : form == 4 ? spelt : u"user"_s + d.digits(2) + u':' + spelt;
    QString url = scheme + u"://"_s + userinfo + u'@' + host + tail;
    if (d.between(0, 3) == 0)
        url = u"https://gateway.example/login?next="_s + QString::fromLatin1(QUrl::toPercentEncoding(url));
    return {url, spelt};
}

const QList<std::pair<const char *, Shape>> &credentialShapes()
{
    static const QList<std::pair<const char *, Shape>> shapes{
        {"base64 of 12 bytes", base64Shape(12, 12, padded)},
        {"base64 of 12 bytes, url-safe", base64Shape(12, 12, urlSafe)},
        {"base64 of 13 bytes, padded", base64Shape(13, 13, padded)},
        {"base64 of 13 bytes, unpadded", base64Shape(13, 13, unpadded)},
        {"base64 of 13 bytes, url-safe", base64Shape(13, 13, urlSafe)},
        {"base64 of 14-18 bytes, padded", base64Shape(14, 18, padded)},
        {"base64 of 14-18 bytes, unpadded", base64Shape(14, 18, unpadded)},
        {"base64 of 14-18 bytes, url-safe", base64Shape(14, 18, urlSafe)},
        {"base64 of 19-64 bytes, padded", base64Shape(19, 64, padded)},
        {"base64 of 19-64 bytes, unpadded", base64Shape(19, 64, unpadded)},
        {"base64 of 19-64 bytes, url-safe", base64Shape(19, 64, urlSafe)},
        {"hex of 16-32 bytes", [](Draw &d) { return whole(d.hex(2 * d.between(16, 32))); }},
        {"an AWS secret key", [](Draw &d) { return whole(d.base64(30, padded)); }},
        {"an AWS access key id", [](Draw &d) { return whole(u"AKIA"_s + d.of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16)); }},
        {"a Slack bot token", [](Draw &d) {
             return whole(u"xoxb-"_s + d.digits(d.between(10, 13)) + u'-' + d.digits(d.between(10, 13)) + u'-'
                          + d.alnum(24));
         }},
        {"a Slack user token", [](Draw &d) {
             return whole(u"xoxp-"_s + d.digits(d.between(10, 13)) + u'-' + d.digits(d.between(10, 13)) + u'-'
                          + d.digits(d.between(10, 13)) + u'-' + d.hex(32));
         }},
        {"a Slack app token", [](Draw &d) {
             return whole(u"xapp-1-A"_s + d.alnum(10) + u'-' + d.digits(13) + u'-' + d.hex(64));
         }},
        {"a GitHub token", [](Draw &d) { return whole(d.pick(QList<QString>{u"ghp_"_s, u"gho_"_s, u"ghs_"_s}) + d.alnum(36)); }},
        {"a GitHub fine-grained token", [](Draw &d) { return whole(u"github_pat_"_s + d.alnum(22) + u'_' + d.alnum(59)); }},
        {"a GitLab token", [](Draw &d) {
             return whole(u"glpat-"_s + d.of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 20));
         }},
        {"a Stripe key", [](Draw &d) {
             return whole(d.pick(QList<QString>{u"sk_live_"_s, u"rk_live_"_s, u"sk_test_"_s}) + d.alnum(d.between(24, 99)));
         }},
        {"a Google API key", [](Draw &d) {
             return whole(u"AIza"_s + d.of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 35));
         }},
        {"an npm token", [](Draw &d) { return whole(u"npm_"_s + d.alnum(36)); }},
        {"an OpenAI key", [](Draw &d) {
             return whole(u"sk-proj-"_s + d.of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 48));
         }},
        {"a JSON web token", [](Draw &d) { return whole(d.jwt()); }},
        {"a private key", [](Draw &d) { return whole(d.pem()); }},
        {"a UUID", [](Draw &) { return whole(QUuid::createUuid().toString(QUuid::WithoutBraces)); }},
        {"a URL with credentials", urlWithCredentials},
    };
    return shapes;
}

// Credentials of every common shape, drawn at random, under names that say nothing of them or
// say only what kind of thing they are: at most one in a thousand shown.
TEST(ApprovalText, RandomCredentialsOfEveryShapeAreMasked)
{
    const quint32 seed = freshSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const QList<QString> names{u"API_SECRET"_s, u"FOO"_s,        u"X-Custom"_s,        u"CLIENT"_s,
                               u"DATA"_s,       u"GIT_ACCESS"_s, u"DATABASE_CONFIG"_s, u"AUTH_TYPE"_s,
                               u"SESSION"_s,    u"Authorization"_s};
    // Three times ten thousand, so that a shape shown as seldom as a few in ten thousand is not
    // over the bound by chance (sixteen characters of base64 are near the edge of what reads random).
    constexpr int draws = 30000;
    for (const auto &[shape, make] : credentialShapes()) {
        int shown = 0;
        QString example;
        for (int i = 0; i < draws; ++i) {
            const Credential credential = make(draw);
            const QString name = names.at(i % names.size());
            if (line(name, credential.value).contains(credential.secret)) {
                ++shown;
                example = name + u'=' + credential.value;
            }
        }
        EXPECT_LE(shown, draws / 1000) << shape << ", e.g. " << example.toStdString();
    }
}

QStringList programNames()
{
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/kit/config/programs.txt"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList names = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // And what this machine has, which may hold names the list does not.
    for (const QString &dir : {u"/usr/bin"_s, u"/usr/sbin"_s, u"/usr/local/bin"_s})
        names += QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot);
    names.removeDuplicates();
    return names;
}

// Program names and paths whose steps are words are what a user must read, under a name that
// chooses a program and under one that only says what kind of secret is used.
TEST(ApprovalText, ProgramNamesAndWordPathsAreShown)
{
    const quint32 seed = freshSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const QStringList programs = programNames();
    ASSERT_GT(programs.size(), 1000);
    const QStringList names{u"CC"_s,          u"CXX"_s,       u"RUSTC"_s,       u"MANPAGER"_s,    u"LESSOPEN"_s,
                            u"EDITOR"_s,      u"GIT_SSH"_s,   u"CREDENTIAL_PROCESS"_s, u"API_KEY_HELPER"_s,
                            u"SECRET_TOOL"_s, u"AUTH_TYPE"_s, u"AUTH_METHOD"_s, u"SECRET_NAME"_s, u"TOKEN_KIND"_s,
                            u"AUTH_MODE"_s,   u"NAME"_s,      u"X-Tool"_s,      u"NPM_CONFIG_GIT"_s};
    const auto pathsOf = [&](const QString &program) {
        return QStringList{
            program,
            u"/usr/bin/"_s + program,
            u"~/.local/bin/"_s + program,
            u"/opt/homebrew/Cellar/"_s + program + u"/2.4.5/bin/"_s + program,
            u"/nix/store/"_s + draw.of(u"0123456789abcdfghijklmnpqrsvwxyz", 32) + u'-' + program + u"-1.0/bin/"_s + program,
        };
    };
    int masked = 0;
    for (const QString &program : programs) {
        for (const QString &value : pathsOf(program)) {
            for (const QString &name : names) {
                const QString shown = line(name, value);
                if (shown.contains(ApprovalText::mask)) {
                    ++masked;
                    ADD_FAILURE() << shown.toStdString();
                }
            }
        }
    }
    EXPECT_EQ(masked, 0);
    // A name that chooses a program shows it even where it reads as random.
    for (const QString &name : {u"CC"_s, u"CXX"_s, u"RUSTC"_s, u"MANPAGER"_s, u"LESSOPEN"_s, u"CARGO_BUILD_RUSTC"_s}) {
        const QString value = u"/tmp/"_s + draw.base64(24, urlSafe) + u"/cc"_s;
        EXPECT_EQ(line(name, value), name + u'=' + value);
        EXPECT_EQ(line(name, draw.base64(24, urlSafe)).contains(ApprovalText::mask), false) << name.toStdString();
    }
}

// Each word as a shell would need it written to run the same argument vector, and nothing in
// a value that could show as something else.
TEST(ApprovalText, WordsReadBackAsTheSameArguments)
{
    const struct {
        const char *name;
        QString word;
        QString shown;
    } cases[] = {
        {"plain", u"npx"_s, u"npx"_s},
        {"a path and options", u"--dir=/srv/a.b,c:d@e%f+g"_s, u"--dir=/srv/a.b,c:d@e%f+g"_s},
        {"empty", QString(), u"''"_s},
        {"a blank", u"my tools"_s, u"'my tools'"_s},
        {"shell syntax", u"a|b;c&d$(e)`f`>g<h*?[i]{j}~k#l!m"_s, u"'a|b;c&d$(e)`f`>g<h*?[i]{j}~k#l!m'"_s},
        {"a single quote", u"it's"_s, u"'it'\\''s'"_s},
        {"a line break", u"a\nb"_s, u"$'a\\nb'"_s},
        {"a tab and a quote", u"a\t'b"_s, u"$'a\\t\\'b'"_s},
        {"a backslash beside a control character", u"a\\\x01"_s, u"$'a\\\\\\x01'"_s},
        {"a right-to-left override", u"evil\u202Etxt.sh"_s, u"$'evil\\u202etxt.sh'"_s},
        {"a line separator", u"a\u2028b"_s, u"$'a\\u2028b'"_s},
        {"letters beyond ASCII", u"café"_s, u"'café'"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ApprovalText::shellWord(c.word), c.shown);
    }
    EXPECT_EQ(ApprovalText::commandLine({u"A=1"_s, u"sh"_s}), u"'A=1' sh"_s) << "a first word is never an assignment";
    EXPECT_EQ(ApprovalText::commandLine({u"env"_s, u"A=1"_s, u"sh"_s}), u"env A=1 sh"_s);
    EXPECT_EQ(ApprovalText::visible(u"https://a.example/\r\nX-Injected: 1"_s), u"https://a.example/\\r\\nX-Injected: 1"_s);
}


// What each kind of name does with a value, each row's value drawn afresh. The last word of a
// name says what the value is: under a secret's name it is masked whatever it looks like; under
// a name that says what runs or where, it is shown whatever it looks like; under any other name
// (one that says nothing, or only what kind of secret is used) it is masked by its look.
TEST(ApprovalText, EachNameDecidesByWhatItsLastWordSays)
{
    const quint32 seed = freshSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const QStringList programs = programNames();
    const QList<QString> plain{u"correcthorse"_s, u"password"_s, u"hunter"_s, u"letmein"_s, u"dragon"_s,
                               u"sunshine"_s,     u"store"_s,    u"oauth"_s,  u"secret"_s,  u"changeme"_s};
    const auto word = [&]() -> QString { return draw.pick(plain); };
    const auto program = [&]() -> QString { return draw.pick(programs); };
    const auto randomPath = [&]() -> QString { return u"/tmp/"_s + draw.base64(18, urlSafe) + u'/' + program(); };
    // Any shape but the URL, whose credentials are masked under every name (below).
    const auto anyShape = [&] {
        const auto &shapes = credentialShapes();
        return shapes.at(draw.between(0, int(shapes.size()) - 2)).second(draw).value;
    };
    const auto anything = [&]() -> QString {
        switch (draw.between(0, 5)) {
        case 0: return word();
        case 1: return program();
        case 2: return randomPath();
        case 3: return QUuid::createUuid().toString(QUuid::WithoutBraces);
        case 4: return word() + u' ' + word() + u' ' + word();
        default: return anyShape();
        }
    };
    const auto is = [](const QString &value) { return [value]() -> QString { return value; }; };
    const struct {
        QString name;
        std::function<QString()> value;
        bool masked;
    } cases[] = {
        // A secret's name, whatever its prefix: masked, a plain word or a program's name too.
        {u"PASSWORD"_s, word, true},
        {u"API_KEY"_s, anything, true},
        {u"DB_PASSWORD"_s, anything, true},
        {u"GITHUB_TOKEN"_s, anything, true},
        {u"CLIENT_SECRET"_s, anything, true},
        {u"NPM_CONFIG__AUTH"_s, anything, true},
        {u"npm_config__authToken"_s, anything, true},
        {u"NODE_AUTH_TOKEN"_s, anything, true},
        {u"NODE_AUTH"_s, anything, true},
        {u"REDISCLI_AUTH"_s, word, true},
        {u"PGPASSWORD"_s, word, true},
        {u"MYSQL_PWD"_s, word, true},
        {u"SMTP_PASS"_s, word, true},
        {u"GPG_PASSPHRASE"_s, word, true},
        {u"AWS_SECRET_ACCESS_KEY"_s, anything, true},
        {u"RELEASE_STORE_PASSWORD"_s, word, true},
        {u"GIT_CREDENTIAL"_s, anything, true},
        {u"X-Api-Key"_s, anything, true},
        {u"apiKey"_s, word, true},
        {u"Authorization"_s, anything, true},
        {u"Proxy-Authorization"_s, word, true},
        {u"AUTH"_s, program, true},
        {u"TOKEN_VALUE"_s, word, true},
        {u"SECRET_JSON"_s, is(u"{\"key\": \"x\"}"_s), true},
        {u"API_KEY_BASE64"_s, word, true},
        // Bundler's credentials for a host, its dots written "__".
        {u"BUNDLE_GITHUB__COM"_s, [&]() -> QString { return u"x-access-token:"_s + word(); }, true},
        {u"BUNDLE_GEMS__CONTRIBSYS__COM"_s, word, true},
        // Names of a runtime's or git's that say nothing: by the look, so a token is masked and a
        // setting shown.
        {u"GIT_ACCESS"_s, anyShape, true},
        {u"DATABASE_CONFIG"_s, anyShape, true},
        {u"NPM_CONFIG_ACCESS"_s, is(u"public"_s), false},
        {u"AWS_ACCESS_KEY_ID"_s, [&]() -> QString { return u"AKIA"_s + draw.of(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16); }, true},
        // What only says which kind of secret, or names it: a program's name or a word is shown.
        {u"AUTH_TYPE"_s, [&]() -> QString { return draw.pick(QList<QString>{u"Basic"_s, u"Bearer"_s, u"oauth"_s, u"ntlm"_s}); },
         false},
        {u"AUTH_TYPE"_s, program, false},
        {u"AUTH_METHOD"_s, program, false},
        {u"SECRET_NAME"_s, program, false},
        {u"TOKEN_KIND"_s, word, false},
        {u"KEY_ID"_s, word, false},
        {u"SECRET_NAME"_s, anyShape, true},
        // Names that choose a program or code: shown, however random it looks.
        {u"CC"_s, randomPath, false},
        {u"CXX"_s, randomPath, false},
        {u"RUSTC"_s, randomPath, false},
        {u"CARGO_BUILD_RUSTC"_s, randomPath, false},
        {u"MANPAGER"_s, randomPath, false},
        {u"LESSOPEN"_s, [&]() -> QString { return u"|"_s + randomPath() + u" %s"_s; }, false},
        {u"EDITOR"_s, randomPath, false},
        {u"CREDENTIAL_PROCESS"_s, anyShape, false},
        {u"API_KEY_HELPER"_s, anyShape, false},
        {u"SECRET_TOKEN_OPTS"_s, anyShape, false},
        {u"PASSWORD_PROG"_s, word, false},
        {u"NODE_OPTIONS"_s, [&]() -> QString { return u"--require="_s + randomPath(); }, false},
        {u"PERL5OPT"_s, [&]() -> QString { return u"-M"_s + draw.alnum(20); }, false},
        {u"RUBYOPT"_s, [&]() -> QString { return u"-r"_s + draw.alnum(20); }, false},
        {u"PYTHONSTARTUP"_s, randomPath, false},
        {u"BASH_ENV"_s, anyShape, false},
        {u"LD_PRELOAD"_s, anyShape, false},
        {u"GIT_CONFIG_KEY_0"_s, is(u"core.sshCommand"_s), false},
        {u"GIT_CONFIG_VALUE_0"_s, anyShape, false},
        {u"GIT_SSH_COMMAND"_s, anyShape, false},
        {u"GIT_ASKPASS"_s, anyShape, false},
        {u"CARGO_REGISTRIES_X_CREDENTIAL_PROVIDER"_s, anyShape, false},
        {u"CFLAGS"_s, [&]() -> QString { return u"-fplugin="_s + randomPath(); }, false},
        // Names of a place: shown (but for a URL's credentials, below).
        {u"GOOGLE_APPLICATION_CREDENTIALS"_s, randomPath, false},
        {u"AWS_SHARED_CREDENTIALS_FILE"_s, randomPath, false},
        {u"API_KEY_FILE"_s, randomPath, false},
        {u"PASSWORD_STORE_DIR"_s, randomPath, false},
        {u"SSH_AUTH_SOCK"_s, randomPath, false},
        {u"AUTH_LIBRARY"_s, randomPath, false},
        {u"TOKEN_URL"_s, [&]() -> QString { return u"https://"_s + draw.alnum(12) + u".example/token"_s; }, false},
        {u"X-Auth-Host"_s, word, false},
        {u"PWD"_s, randomPath, false},
        {u"HISTFILE"_s, randomPath, false},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 20; ++i) {
            const QString value = c.value();
            const QString shown = line(c.name, value);
            SCOPED_TRACE(c.name.toStdString() + " = " + value.toStdString() + " shown as " + shown.toStdString());
            const QString prefix = c.name + (c.name.contains(u'-') ? u": "_s : u"="_s);
            if (c.masked)
                EXPECT_TRUE(shown.startsWith(prefix + ApprovalText::mask));
            else
                EXPECT_FALSE(shown.contains(ApprovalText::mask));
        }
    }
    // An empty value hides nothing.
    EXPECT_EQ(line(u"API_TOKEN"_s, QString()), u"API_TOKEN=''"_s);
}

// A URL's credentials are masked wherever it stands and whatever its scheme; the rest is shown.
TEST(ApprovalText, CredentialsInAUrlAreAlwaysMasked)
{
    const quint32 seed = freshSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    const QStringList names{u"REDIS_URL"_s, u"DATABASE_URL"_s, u"FOO"_s, u"DATABASE_CONFIG"_s, u"NODE_OPTIONS"_s,
                            u"GIT_SSH_COMMAND"_s, u"X-Upstream"_s, u"CC"_s};
    for (int i = 0; i < 10000; ++i) {
        const Credential url = urlWithCredentials(draw);
        const QString name = names.at(i % names.size());
        const QString shown = line(name, url.value);
        ASSERT_FALSE(shown.contains(url.secret)) << name.toStdString() << "=" << url.value.toStdString();
        ASSERT_TRUE(shown.contains(ApprovalText::mask));
    }
    const struct {
        QString name;
        QString value;
        QString shown;
    } cases[] = {
        {u"REDIS_URL"_s, u"redis://:s3cr3t@db:6379/0"_s, u"REDIS_URL=redis://:••••••@db:6379/0"_s},
        {u"DB"_s, u"postgres://app:p%40ss:w0rd@db/app?sslmode=require"_s,
         u"DB=postgres://app:••••••'@db/app?sslmode=require'"_s},
        {u"REPO"_s, u"https://ghp_abc@github.com/o/r.git"_s, u"REPO=https://••••••@github.com/o/r.git"_s},
        {u"NEXT"_s, u"https://a.example/?to=https%3A%2F%2Fu%3Ahunter2%40b.example%2F"_s,
         u"NEXT='https://a.example/?to=https%3A%2F%2Fu%3A'••••••%40b.example%2F"_s},
        {u"GIT_SSH_COMMAND"_s, u"ssh -o ProxyCommand='curl https://me:pw@proxy'"_s,
         u"GIT_SSH_COMMAND='ssh -o ProxyCommand='\\''curl https://me:'••••••'@proxy'\\'''"_s},
        {u"HOME_PAGE"_s, u"https://example.com/a@b"_s, u"HOME_PAGE=https://example.com/a@b"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line(c.name, c.value), c.shown) << c.value.toStdString();
    EXPECT_EQ(ApprovalText::headerLines({{u"X-Upstream"_s, u"amqp://guest:guest@mq"_s}}),
              QStringList{u"X-Upstream: amqp://guest:••••••@mq"_s});
}

// A masked value still tells two keys apart: its length, and its last four characters where
// they leave most of it hidden; an authorization scheme and a cookie's names stay readable.
TEST(ApprovalText, AMaskedValueShowsItsLengthAndLastFourCharacters)
{
    EXPECT_EQ(ApprovalText::environmentLines({{u"GITHUB_TOKEN"_s, u"ghp_0123456789abcdefWXYZ"_s},
                                              {u"DB_PASSWORD"_s, u"hunter2"_s},
                                              {u"NODE_OPTIONS"_s, u"--inspect=0000000000000009277"_s},
                                              {u"TOKEN_URL"_s, u"evil.example.com"_s},
                                              {u"SESSION_COOKIE"_s, u"sid=0123456789abcdefWXYZ"_s}}),
              (QStringList{u"DB_PASSWORD=•••••• (7 characters)"_s, u"GITHUB_TOKEN=••••••WXYZ (24 characters)"_s,
                           u"NODE_OPTIONS=--inspect=0000000000000009277"_s,
                           u"SESSION_COOKIE=sid=••••••WXYZ (20 characters)"_s, u"TOKEN_URL=evil.example.com"_s}));
    EXPECT_EQ(ApprovalText::headerLines({{u"Authorization"_s, u"Bearer 0123456789abcdefWXYZ"_s},
                                         {u"X-Api-Key"_s, u"k"_s},
                                         {u"X-Auth-Token"_s, u"Bearer two words"_s},
                                         {u"Cookie"_s, u"session=abc123; theme=dark"_s},
                                         {u"X-Cookie"_s, u"a=b; /etc/passwd"_s}}),
              (QStringList{u"Authorization: Bearer ••••••WXYZ (20 characters)"_s,
                           u"Cookie: session=•••••• (6 characters); theme=•••••• (4 characters)"_s,
                           u"X-Api-Key: •••••• (1 character)"_s, u"X-Auth-Token: Bearer •••••• (9 characters)"_s,
                           u"X-Cookie: ••••••sswd (16 characters)"_s}));
}

} // namespace
} // namespace kestrel
