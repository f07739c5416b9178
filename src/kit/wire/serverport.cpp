/*
 * Reads the server port through the settings schema, with the protocol's constant as the fallback.
 */
#include "kit/wire/serverport.h"

#include "kit/core/settingsschema.h"
#include "kit/wire/constants.h"

namespace kestrel::Wire {

quint16 configuredPort(const Settings &settings)
{
    return quint16(SettingsSchema::checkedInteger(settings, serverPortKey).value_or(port));
}

} // namespace kestrel::Wire
