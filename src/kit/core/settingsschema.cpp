/*
 * Holds the table of known settings keys and judges a stored value against its key's entry. A name
 * goes through find() to a Key, and problem() then tests the value by that Key's kind, giving
 * nothing when it passes or a phrase saying what is wrong. checkedInteger() and checkedString()
 * run that path on a value taken raw from a Settings store, so their callers never see a refused
 * value. The table is constant and the only state shared, and nothing here writes to the store or
 * logs.
 */
#include "kit/core/settingsschema.h"

#include "kit/core/paths.h"
#include "kit/core/settings.h"

#include <QFileInfo>
#include <QHostAddress>

#include <algorithm>
#include <cmath>

namespace kestrel::SettingsSchema {

namespace {

using namespace Qt::StringLiterals;

// The bounds of RequestMemoryBudgetMiB, counted in MiB like the setting: from 16 MiB to 1024 *
// 1024 MiB, which is 1 TiB.
constexpr qint64 mib16 = 16;
constexpr qint64 mibMost = 1024 * 1024;

// The owners' constants are checked against these in the tests: a reader that falls back to
// something else would make the log say one value and use another.
const QList<Key> catalogue = {
    // What a person sets.
    // 0: any free port, which discovery then advertises.
    {"ServerPort"_L1, Kind::port, "8766"_L1, Applies::atStart, 0, 65535},
    {"McpToolServerPort"_L1, Kind::port, "8767"_L1, Applies::atStart, 1, 65535},
    {"RequestMemoryBudgetMiB"_L1, Kind::count, "256"_L1, Applies::atStart, mib16, mibMost},
    {"CloudFolder"_L1, Kind::folder, "$XDG_DATA_HOME/kestrel/cloud/private"_L1, Applies::atStart},
    {"CloudAccountStatus"_L1, Kind::choice, "couldNotDetermine"_L1, Applies::atUse, 0, 0,
     "available|noAccount|restricted|couldNotDetermine|temporarilyUnavailable"_L1},
    {"StunServers"_L1, Kind::hostPorts, "the entries that are host:port"_L1, Applies::atStart},
    {"PunchCandidateAddresses"_L1, Kind::addresses, "the entries that are IPv4 addresses"_L1},
    {"ReduceMotion"_L1, Kind::boolean, "false"_L1, Applies::atStart},
    {"AskOwnerBeforeApproval"_L1, Kind::boolean, "true"_L1},
    {"OpenCodeBinary"_L1, Kind::executable, "OpenCode found on PATH or in the usual places"_L1},
    // What Kestrel keeps for itself.
    {"kestrelapp.punchPort"_L1, Kind::port, "a free port"_L1, Applies::atStart, 0, 65535},
    {"kestrelapp.deviceID"_L1, Kind::text, "a new device id"_L1, Applies::atStart, 0, 0, {}, "this device's id"_L1},
    {"kestrelapp.pairedPeers"_L1, Kind::data, "no paired devices"_L1, Applies::atUse, 0, 0, {}, "the paired devices"_L1},
    {"kestrelapp.pairedPeers.unreadable*"_L1, Kind::data, "nothing"_L1},
    {"kestrelapp.pairedDevice"_L1, Kind::data, "no paired device"_L1, Applies::atUse, 0, 0, {},
     "the paired device (the earlier form)"_L1},
    {"kestrelapp.hasEverPaired"_L1, Kind::boolean, "false"_L1},
    {"kestrelapp.model*"_L1, Kind::text, "OpenCode's default model"_L1},
    {"kestrelapp.agent*"_L1, Kind::text, "OpenCode's default agent"_L1},
    {"modelSources"_L1, Kind::data, "no model sources"_L1, Applies::atStart, 0, 0, {}, "the model sources"_L1},
    {"modelSources.autoCheck"_L1, Kind::choice, "launch"_L1, Applies::atStart, 0, 0, "off|launch|hourly|daily"_L1},
    {"modelSources.lastCheck"_L1, Kind::number, "never"_L1, Applies::atStart},
    {"modelSources.unreadable.*"_L1, Kind::data, "nothing"_L1},
    {"scheduledTasks"_L1, Kind::data, "no scheduled tasks"_L1, Applies::atStart, 0, 0, {}, "the scheduled tasks"_L1},
    {"scheduledTasks.unreadable"_L1, Kind::data, "nothing"_L1},
    {"mcpDefaults"_L1, Kind::map, "every server on"_L1, Applies::atUse, 0, 0, {}, "the MCP servers' defaults"_L1},
    {"mcpTools.token"_L1, Kind::text, "none"_L1, Applies::atStart, 0, 0, {}, {}, true},
    {"projectFolders"_L1, Kind::data, "no added folders"_L1, Applies::atUse, 0, 0, {}, "the added project folders"_L1},
    {"scenes/workspace/workspace.selection"_L1, Kind::text, "nothing selected"_L1},
    {"scenes/workspace/workspace.inspector.shown"_L1, Kind::boolean, "true"_L1},
    {"scenes/workspace/workspace.inspector.tab"_L1, Kind::text, "the Changes tab"_L1},
    {"scenes/workspace/workspace.inspector.width"_L1, Kind::count, "its own width"_L1, Applies::atUse, 0, 100000},
};

// A trailing "*" stands for any ending, the empty one too: "kestrelapp.model*" takes
// "kestrelapp.model" and everything that begins with it. Elsewhere the whole name must be equal,
// case included.
bool matches(const Key &key, QStringView name)
{
    if (key.name.endsWith(u'*'))
        return name.startsWith(key.name.chopped(1));
    return name == key.name;
}

std::optional<QString> executableProblem(const QString &given)
{
    const QFileInfo info(paths::expandHome(given));
    // Tested before the disk is asked, since a relative path would be looked up from whatever the
    // working directory is.
    if (!info.isAbsolute())
        return u"is not an absolute path"_s;
    if (!info.exists())
        return u"names no file"_s;
    // Folders usually carry the execute permission on Unix, so without this test one would pass
    // the next.
    if (info.isDir())
        return u"is a folder, not an executable file"_s;
    if (!info.isExecutable())
        return u"is not an executable file"_s;
    return std::nullopt;
}

} // namespace

// The entries live as long as the program, so pointers from find() may be kept.
const QList<Key> &keys() { return catalogue; }

// QSettings reads an unquoted value with commas as a string list, so "a:1,b:2" arrives as two
// strings. Joining them again lets the checks see one text however the value was quoted.
QString textOf(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(u',');
    return value.toString();
}

// The first match wins, so an exact key that a "*" entry also covers must stand before it. Null
// means an unknown key, whose lines readablePart() leaves out of a rewritten file.
const Key *find(QStringView name)
{
    for (const Key &key : catalogue) {
        if (matches(key, name))
            return &key;
    }
    return nullptr;
}

// The phrase has no subject ("is not a number"), so the caller puts the key or value before it.
std::optional<QString> problem(const Key &key, const QVariant &value)
{
    const QString text = textOf(value);
    // A control character in what a person writes is damage (an escaped "\0" reads as a NUL):
    // kept, it would be used as a name no one can see, so the value is refused like any other.
    if (key.kind != Kind::data && key.kind != Kind::map &&
        std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 && c != u'\t'; }))
        return u"holds a control character (such as a NUL)"_s;
    switch (key.kind) {
    case Kind::port:
    case Kind::count: {
        bool ok = false;
        const qint64 n = text.trimmed().toLongLong(&ok);
        // Text that is no decimal whole number, or overflows 64 bits, leaves ok false. The range
        // is the key's own and includes both ends: 0 passes for ServerPort but not for
        // McpToolServerPort.
        if (ok && n >= key.min && n <= key.max)
            return std::nullopt;
        if (key.kind == Kind::port)
            return u"is not a port number from %1 to %2"_s.arg(key.min).arg(key.max);
        return u"is not a whole number from %1 to %2"_s.arg(key.min).arg(key.max);
    }
    case Kind::number: {
        bool ok = false;
        const double n = text.trimmed().toDouble(&ok);
        if (ok && std::isfinite(n))
            return std::nullopt;
        return u"is not a number"_s;
    }
    case Kind::boolean:
        if (text == u"true" || text == u"false")
            return std::nullopt;
        return u"is neither true nor false"_s;
    case Kind::choice:
        // Compared with whole choices, so "hour" does not pass for "hourly".
        if (QString(key.choices).split(u'|').contains(text))
            return std::nullopt;
        return u"is not one of "_s + QString(key.choices).replace(u'|', u", "_s);
    case Kind::text:
        return std::nullopt;
    case Kind::executable:
        if (text.isEmpty())
            return std::nullopt;
        return executableProblem(text);
    case Kind::folder:
        // The folder need not exist yet; only the form of the path is checked.
        if (text.isEmpty() || QFileInfo(paths::expandHome(text)).isAbsolute())
            return std::nullopt;
        return u"is not an absolute path"_s;
    case Kind::hostPorts:
        // Empty parts are skipped, so "a:1,,b:2" passes and so does an empty value. The first bad
        // entry is the one named.
        for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
            if (!hostPortEntry(entry))
                return u"has an entry that is not host:port (\""_s + entry.trimmed() + u"\")"_s;
        }
        return std::nullopt;
    case Kind::addresses:
        for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
            if (!ipv4Entry(entry))
                return u"has an entry that is not an IPv4 address (\""_s + entry.trimmed() + u"\")"_s;
        }
        return std::nullopt;
    case Kind::data:
        // Only the stored type is checked; whether the bytes make sense is left to whoever decodes
        // them.
        if (value.metaType().id() == QMetaType::QByteArray)
            return std::nullopt;
        return u"is not in the form Kestrel writes (@ByteArray(…))"_s;
    case Kind::map:
        if (value.metaType().id() == QMetaType::QVariantMap)
            return std::nullopt;
        return u"is not in the form Kestrel writes (@Variant(…))"_s;
    }
    return std::nullopt;
}

std::optional<std::pair<QString, quint16>> hostPortEntry(QStringView entry)
{
    // The last colon parts host from port, so a bracketed IPv6 host keeps its own colons. " relay
    // : 3478 " gives "relay" and 3478.
    const qsizetype colon = entry.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    bool ok = false;
    const uint port = entry.mid(colon + 1).trimmed().toUInt(&ok);
    const QString host = entry.left(colon).trimmed().toString();
    const bool named = !host.isEmpty() && std::none_of(host.cbegin(), host.cend(), [](QChar c) {
        return c.unicode() <= 0x20 || c.unicode() == 0x7f;
    });
    // The range must be tested before the cast: 65536 parses as a uint but would wrap to 0 in a
    // quint16.
    if (!ok || port == 0 || port > 65535 || !named)
        return std::nullopt;
    return std::pair(host, quint16(port));
}

std::optional<QString> ipv4Entry(QStringView entry)
{
    QHostAddress address;
    // setAddress() takes IPv6 text as well, hence the protocol test.
    if (!address.setAddress(entry.trimmed().toString()) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return address.toString();
}

// Nothing comes back for an unknown key, an absent value or a refused one alike, so the caller
// supplies the fallback. Use it for port and count keys: only their check proves the text a whole
// number, and toLongLong() gives 0 for other text.
std::optional<qint64> checkedInteger(const Settings &settings, QLatin1StringView name)
{
    const Key *key = find(QString(name));
    const QVariant value = settings.raw(QString(name));
    if (!key || !value.isValid() || problem(*key, value))
        return std::nullopt;
    return textOf(value).trimmed().toLongLong();
}

// A list comes back as one comma-joined text, and a single bad entry withholds all of it.
std::optional<QString> checkedString(const Settings &settings, QLatin1StringView name)
{
    const Key *key = find(QString(name));
    const QVariant value = settings.raw(QString(name));
    if (!key || !value.isValid() || problem(*key, value))
        return std::nullopt;
    return textOf(value);
}

// Only the first slash counts, as in the INI file's sections:
// "scenes/workspace/workspace.selection" belongs to "scenes", and "ServerPort" to "General".
QString groupOf(QStringView name)
{
    const qsizetype slash = name.indexOf(u'/');
    return slash < 0 ? u"General"_s : name.left(slash).toString();
}

} // namespace kestrel::SettingsSchema
