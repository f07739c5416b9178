// Wire messages from arbitrary bytes: decoding never crashes, and whatever decodes encodes
// again into a message that decodes to the same bytes once more.
#include "fuzzmain.h"
#include "kit/wire/messages.h"

namespace {

template <typename Message>
void roundTrip(const QByteArray &bytes)
{
    auto decoded = Message::decode(bytes);
    if (!decoded)
        return;
    auto encoded = decoded->encode();
    if (!encoded)
        return; // a value that cannot be written (a number out of range) is refused, not mangled
    auto again = Message::decode(*encoded);
    kestrel::fuzz::check(again.ok(), "an encoded message does not decode");
    auto reencoded = again->encode();
    kestrel::fuzz::check(reencoded.ok() && *reencoded == *encoded, "a second round trip changed the message");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    roundTrip<kestrel::Wire::Request>(bytes);
    roundTrip<kestrel::Wire::Event>(bytes);
    roundTrip<kestrel::Wire::Auth>(bytes);
    return 0;
}
