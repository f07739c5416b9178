/*
 * Once the shared fixture is ready, builds a link factory that looks up the test server's port on
 * demand and reaches it with the local key.
 */
#include "support/realopencodeloopback.h"

#include "kit/pairing/localkey.h"

namespace kestrel::test {

void RealOpenCodeLoopback::SetUp()
{
    RealOpenCodeFixture::SetUp();
    if (!ready())
        return;
    linkEnv = std::make_shared<LinkEnvironment>(nullptr);
    linkEnv->serverPort = [this] { return port(); };
    links = std::make_unique<CompanionLinkFactory>(linkEnv);
}

MakeLink RealOpenCodeLoopback::thisMac() const { return links->maker(LinkTarget::local(localKey())); }

} // namespace kestrel::test
