/*
 * Cuts a byte stream into HTTP requests and builds the bytes of responses. feed() appends to one
 * buffer and calls next() until it yields nothing; next() moves through the phases from head to
 * body or chunks, and finishRequest() returns to the head phase. All phases share the offsets into
 * the buffer, which never fall below m_start and are rebased together when consumed bytes are
 * removed. A parse error is kept and ends parsing for good.
 */
#include "kit/mcp/httprequestparser.h"

#include <QStringList>

#include <algorithm>

namespace kestrel {

namespace {

// Blanks at both ends, line breaks kept: a stray LF inside a header line stays visible.
QStringView trimBlanks(QStringView text)
{
    auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r'; };
    while (!text.isEmpty() && blank(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && blank(text.back()))
        text.chop(1);
    return text;
}

int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9')
        v = u - u'0';
    else if (u >= u'a' && u <= u'f')
        v = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        v = u - u'A' + 10;
    // A digit too large for the base counts as no digit: 'a' is 10 in base 16 but -1 in base 10.
    return v < base ? v : -1;
}

enum class Number { value, unreadable, negative, tooLarge };

// A size from the peer: digits in the base with an optional "+". The value is never held past
// `limit`, so no text can overflow it; a "-" before digits is told apart from garbage.
Number readSize(QStringView text, int base, qint64 limit, qint64 &out)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return Number::unreadable;
    qint64 value = 0;
    bool over = false;
    for (const QChar c : text) {
        const int d = digitValue(c, base);
        if (d < 0)
            return Number::unreadable;
        // Past the limit the value stops growing, yet the remaining digits are still checked, so a
        // long number with a stray letter is unreadable rather than too large.
        if (!over) {
            value = value * base + d;
            over = value > limit;
        }
    }
    // The sign is judged before the size, so "-0" and a huge negative number both come out as
    // negative.
    if (negative)
        return Number::negative;
    if (over)
        return Number::tooLarge;
    // The caller's variable is written only here; on every other outcome it keeps what it held.
    out = value;
    return Number::value;
}

} // namespace

std::optional<QString> HTTPRequest::header(const QString &name) const
{
    // Keys are stored lower-cased by readHead(), so lowering the name is enough to match any
    // spelling.
    const auto it = headers.constFind(name.toLower());
    if (it == headers.cend())
        return std::nullopt;
    return *it;
}

QString HTTPRequestParser::errorName(ParseError error)
{
    switch (error) {
    case ParseError::malformedRequestLine: return QStringLiteral("malformedRequestLine");
    case ParseError::malformedChunk: return QStringLiteral("malformedChunk");
    case ParseError::bodyTooLarge: return QStringLiteral("bodyTooLarge");
    case ParseError::headTooLarge: return QStringLiteral("headTooLarge");
    case ParseError::malformedLength: return QStringLiteral("malformedLength");
    }
    return {};
}

Result<QList<HTTPRequest>, HTTPRequestParser::ParseError> HTTPRequestParser::feed(QByteArrayView bytes)
{
    if (m_failed)
        return *m_failed;
    // Bytes may end anywhere, even inside a line end; what is incomplete stays here with its phase
    // until the next call.
    m_buffer.append(bytes);
    QList<HTTPRequest> out;
    for (;;) {
        auto extracted = next();
        if (!extracted) {
            m_failed = extracted.error();
            return *m_failed;
        }
        if (!*extracted)
            break;
        out.append(std::move(**extracted));
    }
    // Consumed bytes go at once, so the buffer holds at most one request in progress.
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_scan -= m_start;
        m_cursor -= m_start;
        m_start = 0;
    }
    return out;
}

// `end` is the index just past the request's last byte. A request sent back to back starts there,
// so all three offsets move to it and the head phase begins with an empty request.
void HTTPRequestParser::finishRequest(qsizetype end, std::optional<HTTPRequest> &out)
{
    out = std::move(m_request);
    m_request = HTTPRequest();
    m_phase = Phase::head;
    m_start = m_scan = m_cursor = end;
}

// True once the head is read and the phase has moved on, false while more bytes are needed.
// Leaving Phase::head is also what makes headInProgress() hand out the request.
Result<bool, HTTPRequestParser::ParseError> HTTPRequestParser::readHead()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n", std::max(m_scan, m_start));
    if (end < 0) {
        // The terminator may straddle this chunk and the next: keep its first three bytes.
        m_scan = std::max(m_start, m_buffer.size() - 3);
        // Up to three bytes of the terminator may already be here.
        if (m_buffer.size() - m_start > maxHeadBytes + 3)
            return ParseError::headTooLarge;
        return false;
    }
    // The check above sees only heads still incomplete; one that arrived whole in a single call is
    // measured here.
    if (end - m_start > maxHeadBytes)
        return ParseError::headTooLarge;

    const QString head = QString::fromUtf8(QByteArrayView(m_buffer).sliced(m_start, end - m_start));
    // The lines are views into `head`, so it must live as long as they are used; what is kept is
    // copied with toString().
    const QList<QStringView> lines = QStringView(head).split(u"\r\n");
    const QList<QStringView> words = lines.first().split(u' ', Qt::SkipEmptyParts);
    // "GET /mcp HTTP/1.1" gives the method and the path; a third word is not looked at.
    if (words.size() < 2)
        return ParseError::malformedRequestLine;
    m_request.method = words.at(0).toString();
    m_request.path = words.at(1).toString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines.at(i);
        // Only the first colon splits, so "Host: localhost:80" keeps "localhost:80" as its value.
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        m_request.headers.insert(trimBlanks(line.left(colon)).toString().toLower(),
                                 trimBlanks(line.mid(colon + 1)).toString());
    }

    const qsizetype bodyStart = end + 4;
    m_start = m_scan = m_cursor = bodyStart;
    const auto coding = m_request.headers.constFind(QStringLiteral("transfer-encoding"));
    // Chunked coding is tested first, and a Content-Length beside it is then not consulted.
    if (coding != m_request.headers.cend() && coding->toLower().contains(u"chunked")) {
        m_phase = Phase::chunkSize;
        return true;
    }
    m_length = 0;
    const auto length = m_request.headers.constFind(QStringLiteral("content-length"));
    if (length != m_request.headers.cend()) {
        switch (readSize(*length, 10, maxBodyBytes, m_length)) {
        case Number::value: break;
        case Number::unreadable: m_length = 0; break;
        case Number::negative: return ParseError::malformedLength;
        // The declared length alone is enough to fail, before the body has arrived.
        case Number::tooLarge: return ParseError::bodyTooLarge;
        }
    }
    m_phase = Phase::body;
    return true;
}

// Runs the phases over what is buffered: a break goes on to the next phase with the same bytes,
// while returning an empty `out` means waiting for more. The phase and offsets are members, so the
// next call resumes at the same point.
Result<std::optional<HTTPRequest>, HTTPRequestParser::ParseError> HTTPRequestParser::next()
{
    std::optional<HTTPRequest> out;
    for (;;) {
        const qsizetype available = m_buffer.size() - m_cursor;
        switch (m_phase) {
        case Phase::head: {
            auto read = readHead();
            if (!read)
                return read.error();
            if (!*read)
                return out;
            break;
        }
        case Phase::body:
            // With a length of zero this passes at once, so a request without a body completes
            // together with its head.
            if (available < m_length)
                return out;
            m_request.body = m_buffer.mid(m_cursor, m_length);
            finishRequest(m_cursor + m_length, out);
            return out;
        case Phase::chunkSize: {
            const qsizetype end = m_buffer.indexOf("\r\n", std::max(m_scan, m_cursor));
            if (end < 0) {
                // The last byte may be the CR of a line end split between two reads, so the next
                // search starts on it.
                m_scan = std::max(m_cursor, m_buffer.size() - 1);
                // The extra byte allows for that CR: a line of exactly 4096 bytes is still
                // accepted while its LF is on the way.
                if (available > maxChunkLineBytes + 1)
                    return ParseError::malformedChunk;
                return out;
            }
            if (end - m_cursor > maxChunkLineBytes)
                return ParseError::malformedChunk;
            const QString line = QString::fromUtf8(QByteArrayView(m_buffer).sliced(m_cursor, end - m_cursor));
            QStringView sizeText(line);
            // Chunk extensions are cut off before the size is read: "1a;name=x" is a chunk of 26
            // bytes.
            if (const qsizetype semicolon = sizeText.indexOf(u';'); semicolon >= 0)
                sizeText = sizeText.left(semicolon);
            // The limit covers the whole body, not each chunk. With 4194304 allowed and 4194000
            // already held, 304 bytes remain: a chunk size of "130" fits and "131" is too large.
            const qint64 room = maxBodyBytes - m_request.body.size();
            qint64 size = 0;
            switch (readSize(trimBlanks(sizeText), 16, room, size)) {
            case Number::value: break;
            case Number::unreadable:
            case Number::negative: return ParseError::malformedChunk;
            case Number::tooLarge: return ParseError::bodyTooLarge;
            }
            m_start = m_scan = m_cursor = end + 2;
            m_length = size;
            // A chunk of size zero carries no data and ends the body; only the trailer section is
            // left.
            m_phase = size == 0 ? Phase::trailerStart : Phase::chunkData;
            break;
        }
        case Phase::chunkData:
            // A chunk is copied only once it is complete with its closing two bytes, so the body
            // never holds part of one.
            if (available < m_length + 2)
                return out;
            // The two bytes after the data close the chunk; they are not examined.
            m_request.body.append(QByteArrayView(m_buffer).sliced(m_cursor, m_length));
            m_start = m_scan = m_cursor = m_cursor + m_length + 2;
            m_phase = Phase::chunkSize;
            break;
        case Phase::trailerStart:
            if (available < 2)
                return out;
            // Without trailer fields a bare CRLF ends the request. The search for a double CRLF
            // below would miss it and wait for bytes that may never come, hence this phase of its
            // own.
            if (m_buffer.at(m_cursor) == '\r' && m_buffer.at(m_cursor + 1) == '\n') {
                finishRequest(m_cursor + 2, out);
                return out;
            }
            m_phase = Phase::trailer;
            break;
        case Phase::trailer: {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n", std::max(m_scan, m_cursor));
            if (end < 0) {
                // As in readHead(), three bytes of the terminator may already be here, so the
                // search backs up by three and the cap allows three more.
                m_scan = std::max(m_cursor, m_buffer.size() - 3);
                if (available > maxHeadBytes + 3)
                    return ParseError::headTooLarge;
                return out;
            }
            // The cap holds however the section arrived, whole as well as in pieces.
            if (end - m_cursor > maxHeadBytes)
                return ParseError::headTooLarge;
            // Trailer fields are not read.
            finishRequest(end + 4, out);
            return out;
        }
        }
    }
}

namespace HTTPResponse {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    // Any other status still gets a non-empty phrase in its status line.
    default: return "Status";
    }
}

namespace {

QByteArray response(int status, const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body,
                    const char *connection)
{
    QByteArray out;
    out.reserve(96 + body.size());
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // The length is written even when it is zero, since on a connection kept open it tells the
    // client where the response ends.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n";
    out += body;
    return out;
}

} // namespace

QByteArray bytes(int status, const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body)
{
    return response(status, headers, body, "keep-alive");
}

// Sent without a body, so the client has the whole refusal once the head has arrived.
QByteArray closing(int status) { return response(status, {}, {}, "close"); }

} // namespace HTTPResponse

} // namespace kestrel
