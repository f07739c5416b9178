// opencode.json from arbitrary bytes: reading never crashes, and a file that reads is written
// in a form that reads back to the same value, so a save never changes what it did not touch.
#include "fuzzmain.h"
#include "kit/config/opencodeconfigfile.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrel::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrel;
    const auto read = OpenCodeConfigFile::parse(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!read)
        return 0;
    const auto written = OpenCodeConfigFile::serialize(*read);
    if (!written)
        return 0; // refused as a whole (a number JSON cannot hold), never written half
    const auto again = OpenCodeConfigFile::parse(*written);
    fuzz::check(again.ok(), "a written file does not read");
    fuzz::check(*again == *read, "a read and a write changed a value");
    return 0;
}
