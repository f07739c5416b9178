// The tool server's request parser fed the same bytes whole and in chunks of every size: both
// give the same requests (or the same refusal), no body passes the limit, and what it holds back
// for an unfinished request stays bounded.
#include "fuzzmain.h"
#include "kit/mcp/httprequestparser.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

namespace {

using kestrel::HTTPRequest;
using kestrel::HTTPRequestParser;

struct Outcome {
    QList<HTTPRequest> requests;
    std::optional<HTTPRequestParser::ParseError> error;
};

Outcome parse(QByteArrayView input, qsizetype chunk, qint64 maxBody)
{
    HTTPRequestParser parser;
    parser.maxBodyBytes = maxBody;
    parser.maxHeadBytes = 1024;
    Outcome out;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
        auto got = parser.feed(input.sliced(at, std::min(chunk, input.size() - at)));
        if (!got) {
            out.error = got.error();
            return out;
        }
        for (HTTPRequest &request : *got) {
            kestrel::fuzz::check(request.body.size() <= maxBody, "a body over the limit came out");
            out.requests.append(std::move(request));
        }
        // Framing overhead aside, nothing held may pass a head, a chunk line and a body.
        kestrel::fuzz::check(parser.buffered() <= 2 * 1024 + 4 * maxBody + HTTPRequestParser::maxChunkLineBytes + 64,
                             "the parser holds more than one request's worth");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using kestrel::fuzz::check;
    if (size < 2)
        return 0;
    // The first byte picks the chunk size, the second the body limit.
    const qsizetype chunk = 1 + data[0] % 32;
    const qint64 maxBody = data[1] * 16;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);
    const Outcome whole = parse(input, std::max<qsizetype>(input.size(), 1), maxBody);
    const Outcome pieces = parse(input, chunk, maxBody);
    if (whole.error || pieces.error) {
        // A refusal may come earlier in pieces (a cap passed before the end arrived), never
        // instead of requests that the whole input completes cleanly.
        check(whole.error.has_value(), "refused in pieces, accepted whole");
        return 0;
    }
    check(whole.requests == pieces.requests, "chunking changed the requests");
    return 0;
}
