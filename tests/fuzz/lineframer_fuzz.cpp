// The framer cut into chunks of every size: what comes out as lines, with their line feeds,
// plus what it still holds, is exactly what went in, and no line passes the limit.
#include "fuzzmain.h"
#include "kit/wire/lineframer.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using kestrel::fuzz::check;
    if (size < 2)
        return 0;
    // The first byte picks the chunk size, the second the limit.
    const qsizetype chunk = 1 + data[0] % 64;
    const qsizetype limit = 1 + data[1] * 4;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);
    kestrel::LineFramer framer(limit);
    QByteArray out;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
        for (const QByteArray &line : framer.feed(input.sliced(at, std::min(chunk, input.size() - at)))) {
            check(line.size() <= limit, "a line over the limit came out");
            check(!line.contains('\n'), "a line holds a line feed");
            out += line;
            out += '\n';
        }
        if (framer.overflowed())
            return 0;
    }
    check(out.size() + framer.buffered() == input.size(), "bytes lost or invented");
    check(QByteArrayView(out) == input.first(out.size()), "bytes changed");
    return 0;
}
