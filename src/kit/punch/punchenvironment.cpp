/*
 * Assembles what punching runs on. The publisher is a function static, so each environment made by
 * standard() shares it and their saves queue behind one another; without settings, no address
 * override is reported and localCandidates uses the machine's own.
 */
#include "kit/punch/punchenvironment.h"

#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

namespace kestrel {

std::optional<QStringList> PunchEnvironment::candidateAddresses() const
{
    return settings ? candidateAddressOverride(*settings) : std::nullopt;
}

PunchEnvironment PunchEnvironment::standard()
{
    static const auto publisher = std::make_shared<CandidatePublisher>(PairingStore::shared(), Pairing::deviceName());
    PunchEnvironment env;
    env.store = &PairingStore::shared();
    env.settings = &Settings::shared();
    env.cloud.emplace(FolderCloudDatabase::shared(), DeviceID::current());
    env.publisher = publisher;
    env.stunServers = kestrel::stunServers(Settings::shared());
    return env;
}

} // namespace kestrel
