/*
 * Swaps four environment variables for folders under a temporary root and puts the old values back
 * on destruction, so paths read before construction still point outside it.
 */
#include "support/xdghome.h"

#include <QDir>
#include <QSettings>

namespace kestrel::test {

XdgHome::XdgHome()
{
    const std::pair<const char *, QString> vars[] = {
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_CACHE_HOME", cacheHome()},
        {"HOME", home()},
    };
    for (const auto &[name, path] : vars) {
        QDir().mkpath(path);
        // An unset variable is saved as nullopt, kept apart from one set to empty.
        m_saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv(name, path.toLocal8Bit());
    }
    // No STUN server is asked from a test: nothing a test does may leave this machine.
    QSettings(configHome() + QStringLiteral("/kestrel/settings.ini"), QSettings::IniFormat)
        .setValue(QStringLiteral("StunServers"), QString());
}

// This body runs before m_dir is destroyed, so the variables stop naming the folder before its
// removal.
XdgHome::~XdgHome()
{
    for (const auto &[name, value] : m_saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

} // namespace kestrel::test
