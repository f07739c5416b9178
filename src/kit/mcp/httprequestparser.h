#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace kestrel {

// One request as the tool server's clients send it.
struct HTTPRequest {
    QString method;                  // the request line's first word, as sent
    QString path;                    // its second word, query included
    QHash<QString, QString> headers; // names lower-cased, values trimmed; a later line wins
    QByteArray body;                 // chunked framing already removed

    // The value under the name in any letter case.
    std::optional<QString> header(const QString &name) const;
    bool operator==(const HTTPRequest &) const = default;
};

// The HTTP/1.1 request framing of one connection: bytes in, complete requests out, with
// bodies framed by Content-Length or chunked coding and requests back to back. Every size
// that comes from the peer is bounded, and a search for a line end resumes where the previous
// chunk of bytes left it, so a request arriving a byte at a time costs its length, not its
// length squared. After an error the parser keeps answering with that error.
class HTTPRequestParser {
public:
    enum class ParseError {
        malformedRequestLine,
        malformedChunk,
        bodyTooLarge,
        headTooLarge,   // request head or trailer section past maxHeadBytes
        malformedLength, // a negative Content-Length
    };
    // The case's own name, as written into a refusal's log line.
    static QString errorName(ParseError error);

    static constexpr qint64 defaultMaxBodyBytes = 4 * 1024 * 1024;
    static constexpr qsizetype defaultMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype maxChunkLineBytes = 4096;

    qint64 maxBodyBytes = defaultMaxBodyBytes;
    qsizetype maxHeadBytes = defaultMaxHeadBytes;

    // Every request the bytes complete, in order. On an error the requests of the same call
    // are dropped too: the owner answers 400 and closes.
    Result<QList<HTTPRequest>, ParseError> feed(QByteArrayView bytes);

    // Bytes held for a request that is not complete yet.
    qsizetype buffered() const { return m_buffer.size() - m_start; }
    // The request whose head has been read while its body is still to come, so that its
    // owner can refuse it before any of the body is buffered; nothing otherwise.
    const HTTPRequest *headInProgress() const { return m_phase == Phase::head ? nullptr : &m_request; }

private:
    enum class Phase { head, body, chunkSize, chunkData, trailerStart, trailer };
    // Extracts one request from m_buffer; nothing while it is incomplete.
    Result<std::optional<HTTPRequest>, ParseError> next();
    Result<bool, ParseError> readHead();
    void finishRequest(qsizetype end, std::optional<HTTPRequest> &out);

    QByteArray m_buffer;
    qsizetype m_start = 0; // first byte not yet consumed
    qsizetype m_scan = 0;  // where the pending search for a line end goes on
    Phase m_phase = Phase::head;
    HTTPRequest m_request;   // the request whose head has been read
    qint64 m_length = 0;     // body length, or the current chunk's size
    qsizetype m_cursor = 0;  // body start, or the next chunk line
    std::optional<ParseError> m_failed;
};

// Responses: a status line, the given headers, Content-Length and the connection's fate, the body.
namespace HTTPResponse {
QByteArray bytes(int status, const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                 const QByteArray &body = {});
// A refusal the connection ends after: says so, so a client does not send its next request into
// the close.
QByteArray closing(int status);
QByteArray reason(int status);
} // namespace HTTPResponse

} // namespace kestrel
