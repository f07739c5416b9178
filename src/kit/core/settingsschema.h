#pragma once

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>

namespace kestrel {

class Settings;

// Every key Kestrel keeps in its settings file, what a value of it must be, and what is used
// when the file holds none or one that does not pass. The readers of the keys ask it too, so a
// value the log calls refused is refused where it is read.
namespace SettingsSchema {

enum class Kind {
    port,       // a TCP or UDP port number between the bounds
    count,      // a whole number between the bounds
    number,     // any finite number
    boolean,    // "true" or "false"
    choice,     // one of the listed words
    text,       // any text
    executable, // the path of an executable file
    folder,     // an absolute path
    hostPorts,  // host:port entries, separated by commas; empty for none
    addresses,  // IPv4 addresses, separated by commas
    data,       // bytes in the form Kestrel writes (@ByteArray(…))
    map,        // a dictionary in the form Kestrel writes (@Variant(…))
};

// When a change made in the file takes effect.
enum class Applies { atUse, atStart };

struct Key {
    QLatin1StringView name; // as the store names it: "ServerPort", "scenes/workspace/…"; a
                            // name ending in '*' stands for every key it begins
    Kind kind = Kind::text;
    QLatin1StringView fallback; // what is used instead of a refused value, in words
    Applies applies = Applies::atUse;
    qint64 min = 0;
    qint64 max = 0;
    QLatin1StringView choices; // for a choice: the words, separated by '|'
    QLatin1StringView what;    // what it holds, in words, where the name does not say it
    bool secret = false;       // its value is never logged
};

const QList<Key> &keys();
// The key of that name, or the pattern that covers it.
const Key *find(QStringView name);

// Why the stored value is refused, in a few words ("is not a port number from 1 to 65535"),
// or nothing when it passes.
std::optional<QString> problem(const Key &key, const QVariant &value);

// The stored integer of a port or count key when it passes; nothing when absent or refused.
std::optional<qint64> checkedInteger(const Settings &settings, QLatin1StringView name);
// The stored text of a key when it passes; nothing when absent or refused.
std::optional<QString> checkedString(const Settings &settings, QLatin1StringView name);

// One entry of a comma-separated list key as the check takes it, for the readers of the list:
// "host:port" with a host and a port from 1 to 65535; an IPv4 address, as its text.
std::optional<std::pair<QString, quint16>> hostPortEntry(QStringView entry);
std::optional<QString> ipv4Entry(QStringView entry);

// The text an INI value stands for: one typed with commas reads as a list of its parts.
QString textOf(const QVariant &value);

// The group a key belongs under in the file, as the file writes it: "General", "scenes".
QString groupOf(QStringView name);

} // namespace SettingsSchema

} // namespace kestrel
