#include "kit/pairing/localkey.h"

#include "kit/wire/security.h"

namespace kestrel {

const QByteArray &localKey()
{
    // A function-local static is made exactly once, even when two threads ask first.
    static const QByteArray key = Wire::Security::randomBytes(32);
    return key;
}

} // namespace kestrel
