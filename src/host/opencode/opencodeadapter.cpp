#include "host/opencode/opencodeadapter.h"

#include "host/opencode/configerror.h"
#include "host/opencode/opencodehttp.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/core/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace kestrel {

namespace {

// Applies to the message and to its ref separately, so a detail with both can reach 200 + 2 + 200
// + 1 = 403 characters, brackets and space included.
constexpr qsizetype detailCharacters = 200;

// The first n user-perceived characters, so a detail never ends inside one.
QString leadingCharacters(const QString &text, qsizetype n)
{
    // The finder starts at 0 and each step moves to the end of one character. With n = 2, "abc"
    // stops at position 2 and gives "ab"; a text that runs out first leaves count below n and is
    // returned whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (count < n && finder.toNextBoundary() != -1)
        ++count;
    return count < n ? text : text.left(finder.position());
}

// The first line of a message, at most detailCharacters of it.
QString firstLine(const QString &text)
{
    // Trimmed before the search, so leading blank lines are not taken for the first line:
    // "\n\nfoo\nbar" gives "foo". The second trim below removes a carriage return left before the
    // line break.
    const QString trimmed = text.trimmed();
    const qsizetype end = trimmed.indexOf(u'\n');
    if (end >= 0)
        qCInfo(lcOpenCode, "OpenCode's error message ran on for %lld more lines; only its first is passed on",
               qlonglong(trimmed.count(u'\n')));
    return leadingCharacters(end < 0 ? trimmed : trimmed.left(end).trimmed(), detailCharacters);
}

} // namespace

QString OpenCodeAdapter::rawValue(API api) { return api == API::v2 ? QStringLiteral("v2") : QStringLiteral("v1"); }

// --- errors ---------------------------------------------------------------------------------

QString OpenCodeAdapter::errorDetail(const QByteArray &body, int status)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject object = doc.object();
        const QJsonValue data = object.value(u"data");
        // The most specific text wins: data.message, then message, then name. For
        // {"name":"X","data":{"message":"a\nb","ref":"r1"}} the result is "a (r1)". Members that
        // are not strings are passed over.
        QString message;
        if (data.isObject() && data.toObject().value(u"message").isString())
            message = data.toObject().value(u"message").toString();
        else if (object.value(u"message").isString())
            message = object.value(u"message").toString();
        else if (object.value(u"name").isString())
            message = object.value(u"name").toString();
        else
            message = QStringLiteral("unexpected error");
        message = firstLine(message);
        if (data.isObject() && data.toObject().value(u"ref").isString())
            message += QStringLiteral(" (") + firstLine(data.toObject().value(u"ref").toString()) + u')';
        return message;
    }
    // Reached by bodies that are not a JSON object, such as plain text or an array. One in which
    // the decoder finds bytes that are not UTF-8 is dropped whole, so it ends as "no details"
    // rather than as garbled text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        text.clear();
    // JSON that doesn't parse was cut short: a line of it may be a quoted file.
    if (parseError.error != QJsonParseError::NoError
        && (text.trimmed().startsWith(u'{') || text.trimmed().startsWith(u'[')))
        return QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(", an answer cut short");
    // An empty body also comes through here: it fails to parse but starts with neither bracket, so
    // status 500 gives "HTTP 500, no details".
    text = firstLine(text);
    if (!text.isEmpty())
        return text;
    return QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(", no details");
}

AdapterError OpenCodeAdapter::httpError(const QString &path, int status, const QByteArray &body)
{
    // A body that fails to parse, or whose top level is not an object, gives an empty object here,
    // so the pattern below is tried for it.
    QJsonObject answer = QJsonDocument::fromJson(body).object();
    if (answer.isEmpty()) {
        // Cut short, it still names the error and the file at its start.
        static const QRegularExpression start(
            QStringLiteral(R"re(^\s*\{\s*"name"\s*:\s*"(Config\w+Error)"\s*,\s*"data"\s*:\s*\{\s*"path"\s*:\s*"([^"\\]*)")re"));
        // The pattern is anchored at the start and needs name, data and path in that order, so the
        // first 4096 bytes are enough to look at. The path group asks for no closing quote: an
        // answer cut inside the path still matches with the part that arrived.
        const QRegularExpressionMatch match = start.match(QString::fromUtf8(body.left(4096)));
        if (match.hasMatch())
            answer = QJsonObject{{QStringLiteral("name"), match.captured(1)},
                                 {QStringLiteral("data"), QJsonObject{{QStringLiteral("path"), match.captured(2)}}}};
    }
    if (!answer.isEmpty()) {
        if (auto summary = ConfigError::fromAnswer(answer)) {
            // Every request fails alike until the file is mended: told once per account.
            static QString lastLogged;
            // One value is shared by every adapter in the process and holds just the latest
            // summary: A, A, B, A is logged as A, B, A. The log line must come before the return,
            // which moves the summary away.
            if (*summary != lastLogged) {
                lastLogged = *summary;
                qCWarning(lcOpenCode, "%s (%s answered %d)", qUtf8Printable(*summary), qUtf8Printable(path), status);
            }
            return AdapterError::configuration(std::move(*summary));
        }
    }
    // Also taken when ConfigError finds nothing in the answer. The detail is read from the
    // original body, not from the object rebuilt above.
    return AdapterError::http(path, status, errorDetail(body, status));
}

// --- addresses ------------------------------------------------------------------------------

OpenCodeAdapter::OpenCodeAdapter(int port, API api, std::optional<QString> password)
    : m_port(port), m_api(api), m_password(std::move(password))
{
}

// The adapter it is called on stays as it was; the copy, and copies made from it, share one check
// through the pointer.
OpenCodeAdapter OpenCodeAdapter::checkingFolders(std::shared_ptr<const FolderCheck> check) const
{
    OpenCodeAdapter checking = *this;
    checking.m_folderCheck = std::move(check);
    return checking;
}

std::optional<AdapterError> OpenCodeAdapter::refusedFolder(const QString &directory) const
{
    // Two ways of having no check: no pointer, or a pointer to an empty std::function, which would
    // throw if called.
    if (!m_folderCheck || !*m_folderCheck)
        return std::nullopt;
    if (auto refusal = (*m_folderCheck)(directory))
        return AdapterError::folder(std::move(*refusal));
    return std::nullopt;
}

std::optional<QByteArray> OpenCodeAdapter::basicCredentials() const
{
    // An empty password counts as none, so no Authorization header is sent for it.
    if (!m_password || m_password->isEmpty())
        return std::nullopt;
    const QByteArray credentials = QByteArrayLiteral("opencode:") + m_password->toUtf8();
    return credentials.toBase64();
}

std::optional<QByteArray> OpenCodeAdapter::authorization() const
{
    const auto credentials = basicCredentials();
    if (!credentials)
        return std::nullopt;
    return QByteArrayLiteral("Basic ") + *credentials;
}

// Escapes "/" so that an id cannot split into two segments: "a/b;c" becomes "a%2Fb%3Bc". Dots are
// unreserved, so "." and ".." come out unchanged and have to be refused by the caller.
QByteArray OpenCodeAdapter::encodePathSegment(QStringView text)
{
    // The URL path set less "/": unreserved characters and "!$&'()*+,=:@" travel as they are.
    // ";" is not among them: a server may read it as the start of a segment's parameters.
    return text.toUtf8().toPercentEncoding("!$&'()*+,=:@");
}

// "&", "=" and "+" are escaped because a folder name may hold them, and they would otherwise end
// the value or be read as a space: "/a b&c+d" becomes "/a%20b%26c%2Bd".
QByteArray OpenCodeAdapter::encodeQueryValue(QStringView text)
{
    // The URL query set less "&", "=", "+", "?", "#", "[" and "]".
    return text.toUtf8().toPercentEncoding("!$'()*,;:@/");
}

std::optional<QByteArray> OpenCodeAdapter::address(const QString &path, const std::optional<QString> &directory) const
{
    QByteArray text = QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(m_port) + path.toUtf8();
    if (directory) {
        const qsizetype query = text.indexOf('?');
        // Picks the joint by what the path already carries: "/x" gets "?", "/x?" gets nothing, and
        // "/x?limit=5" gets "&".
        text += (query < 0) ? "?" : (query == text.size() - 1 ? "" : "&");
        text += encodeQueryValue(m_api == API::v2 ? u"location[directory]" : u"directory");
        text += '=';
        text += encodeQueryValue(*directory);
    }
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid() || url.host() != u"127.0.0.1")
        return std::nullopt;
    return text;
}

// --- the request path -----------------------------------------------------------------------

std::optional<QJsonValue> OpenCodeAdapter::parseAnswer(const QByteArray &body, QString *error)
{
    // Needed before the wrapping below, where an empty body would become "[]", hold no value and
    // be reported as an error.
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Null);
    // QJsonDocument reads only arrays and objects; inside a one-element array a bare string,
    // number or boolean parses too, and anything more than one value fails.
    QJsonParseError parseError{};
    // For example, the body 5 is read as [5] and gives 5, while 1,2 is read as [1,2] and fails on
    // its size of 2 although it parsed.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &parseError);
    if (parseError.error != QJsonParseError::NoError || doc.array().size() != 1) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not one JSON value");
        return std::nullopt;
    }
    return doc.array().first();
}

QCoro::Task<OpenCodeAdapter::Outcome<QJsonValue>> OpenCodeAdapter::request(QByteArray method, QString path,
                                                                            std::optional<QString> directory,
                                                                            std::optional<QJsonObject> body,
                                                                            std::chrono::milliseconds timeout) const
{
    // The coroutine works on a copy, so the caller's adapter may go away while it waits.
    return send(*this, std::move(method), std::move(path), std::move(directory), std::move(body), timeout);
}

QCoro::Task<OpenCodeAdapter::Outcome<QByteArray>> OpenCodeAdapter::requestBytes(QByteArray method, QString path,
                                                                                 std::optional<QString> directory,
                                                                                 std::chrono::milliseconds timeout) const
{
    return sendForBytes(*this, std::move(method), std::move(path), std::move(directory), std::nullopt, timeout);
}

QCoro::Task<OpenCodeAdapter::Outcome<QJsonValue>> OpenCodeAdapter::send(OpenCodeAdapter adapter, QByteArray method,
                                                                         QString path,
                                                                         std::optional<QString> directory,
                                                                         std::optional<QJsonObject> body,
                                                                         std::chrono::milliseconds timeout)
{
    // The path is copied, not moved, because the parse failure below still names it.
    auto answer = co_await sendForBytes(adapter, std::move(method), path, std::move(directory), std::move(body),
                                        timeout);
    if (!answer)
        co_return answer.error();
    QString parseError;
    std::optional<QJsonValue> value = parseAnswer(*answer, &parseError);
    if (!value)
        co_return AdapterError::invalidAnswer(path, parseError);
    co_return *value;
}

QCoro::Task<OpenCodeAdapter::Outcome<QByteArray>> OpenCodeAdapter::sendForBytes(OpenCodeAdapter adapter,
                                                                                QByteArray method, QString path,
                                                                                std::optional<QString> directory,
                                                                                std::optional<QJsonObject> body,
                                                                                std::chrono::milliseconds timeout)
{
    // Comes before the address is built, so a refused folder is never sent to the server.
    if (directory) {
        if (auto refused = adapter.refusedFolder(*directory))
            co_return *refused;
    }
    const std::optional<QByteArray> address = adapter.address(path, directory);
    // Status 0 marks a failure for which no HTTP status from the server stands.
    if (!address)
        co_return AdapterError::http(path, 0, QStringLiteral("not a valid request address"));
    QNetworkRequest request(QUrl::fromEncoded(*address, QUrl::StrictMode));
    if (const auto auth = adapter.authorization())
        request.setRawHeader("Authorization", *auth);
    QByteArray payload;
    // An empty object is still a body: it goes out as "{}" with its content type, whereas an
    // absent one sends no payload and no such header.
    if (body) {
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        request.setRawHeader("Content-Type", "application/json");
    }
    OpenCodeHttp::Answer answer = co_await OpenCodeHttp::shared().send(request, method, payload, timeout);
    // Without an HTTP answer there is no status to judge. The size limit is tested first, so that
    // it is reported as an unusable answer and not as a connection failure.
    if (!answer.isHttp) {
        if (answer.tooLarge)
            co_return AdapterError::invalidAnswer(path, QStringLiteral("larger than the answer limit"));
        co_return AdapterError::transport(answer.error, answer.errorText);
    }
    // Redirects count as failures too: a 302 goes to httpError like a 404 or a 500.
    if (answer.status < 200 || answer.status > 299)
        co_return httpError(path, answer.status, answer.body);
    // A folder replaced while OpenCode read it: what it read may be another folder's.
    if (directory && method == "GET") {
        // Limited to GET because a write has already taken effect by now, and a refusal here would
        // report it as not done.
        if (auto refused = adapter.refusedFolder(*directory))
            co_return *refused;
    }
    co_return std::move(answer.body);
}

// --- health and detection -------------------------------------------------------------------

QJsonValue OpenCodeAdapter::unwrapData(const QJsonValue &value)
{
    // Tests for the key rather than for a value, so {"data":null} unwraps to null while
    // {"items":[]} is handed back unchanged.
    if (value.isObject() && value.toObject().contains(u"data"))
        return value.toObject().value(u"data");
    return value;
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Health>> OpenCodeAdapter::health() const
{
    // Follows the adapter's own API, whereas healthV2 asks the v2 route whatever the adapter was
    // made with.
    return probeHealth(*this, m_api == API::v2);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Health>> OpenCodeAdapter::healthV2() const
{
    return probeHealth(*this, true);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Health>> OpenCodeAdapter::probeHealth(OpenCodeAdapter adapter,
                                                                                           bool v2)
{
    const QString path = v2 ? QStringLiteral("/api/info") : QStringLiteral("/global/health");
    Outcome<QJsonValue> answer = co_await adapter.request("GET", path, std::nullopt, std::nullopt, healthTimeout);
    if (!answer)
        co_return answer.error();
    // An answer that is not an object becomes an empty one, so the checks below treat it as having
    // no members.
    const QJsonObject object = answer->toObject();
    if (v2) {
        // Required because detect takes a successful v2 probe as proof of the API: some other JSON
        // answered on this route must not pass for v2.
        if (!object.value(u"version").isString())
            co_return AdapterError::http(path, 0, QStringLiteral("no version in response"));
        co_return Health{true, object.value(u"version").toString()};
    }
    const QJsonValue version = object.value(u"version");
    // Only the JSON boolean true counts as healthy; a missing member or the string "true" gives
    // false. The outcome is still a success then, so callers have to look at the flag as well.
    co_return Health{object.value(u"healthy") == QJsonValue(true),
                     version.isString() ? version.toString() : QStringLiteral("unknown")};
}

QCoro::Task<std::optional<OpenCodeAdapter::Detected>> OpenCodeAdapter::detect(int port,
                                                                              std::optional<QString> password)
{
    // The v2 route is asked first, and any failure there, a timeout included, leads on to v1. A
    // silent server can therefore use up healthTimeout twice before the answer is nothing.
    const OpenCodeAdapter v2(port, API::v2, password);
    const Outcome<Health> info = co_await v2.healthV2();
    if (info)
        co_return Detected{API::v2, info->version};
    const OpenCodeAdapter v1(port, API::v1, password);
    const Outcome<Health> health = co_await v1.health();
    // Tests the flag too, since the v1 probe succeeds for whatever JSON the route returns.
    if (!health || !health->healthy)
        co_return std::nullopt;
    co_return Detected{API::v1, health->version};
}

bool OpenCodeAdapter::isToolSwitchRule(const QJsonObject &rule)
{
    const QJsonValue permission = rule.value(u"permission");
    const QJsonValue action = rule.value(u"action");
    // All three members have to fit: "docs_*" with "*" and "deny" is a switch, but the same rule
    // with "ask", or one for "docs_read", is not.
    return permission.isString() && permission.toString().endsWith(u"_*") && rule.value(u"pattern") == QJsonValue(QStringLiteral("*"))
           && (action == QJsonValue(QStringLiteral("deny")) || action == QJsonValue(QStringLiteral("allow")));
}

bool OpenCodeAdapter::isAskFirstRule(const QJsonObject &rule)
{
    // The tool name must be in the list exactly, with no wildcard. Because the action has to be
    // "ask", no rule can satisfy both this test and isToolSwitchRule.
    const QJsonValue permission = rule.value(u"permission");
    return permission.isString() && McpConfigEdit::askFirstTools().contains(permission.toString())
           && rule.value(u"pattern") == QJsonValue(QStringLiteral("*"))
           && rule.value(u"action") == QJsonValue(QStringLiteral("ask"));
}

} // namespace kestrel
