// Compressed payloads from arbitrary bytes: inflating stops at its limit, and a payload that
// inflates compresses and inflates back to the same bytes.
#include "fuzzmain.h"
#include "kit/wire/squeeze.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrel::Wire;
    constexpr qsizetype limit = 1024 * 1024;
    QByteArray payload(1, '\0'); // the compression marker, then the fuzzer's raw DEFLATE
    payload.append(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto inflated = Squeeze::decompress(payload, limit);
    if (!inflated)
        return 0;
    kestrel::fuzz::check(inflated->size() <= limit, "inflated past the limit");
    if (inflated->isEmpty() || inflated->front() == '\0')
        return 0; // never a JSON payload, so never compressed by a sender
    const auto back = Squeeze::decompress(Squeeze::compress(*inflated), limit);
    kestrel::fuzz::check(back && *back == *inflated, "compress then inflate changed the bytes");
    return 0;
}
