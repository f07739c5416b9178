/*
 * Works out the name this device shows to others, and converts roles and pairing errors to the
 * words used on the wire or shown to people. The name comes from the machine-info text when it
 * holds a usable pretty name, and otherwise falls back to the host name and then a constant.
 */
#include "kit/pairing/pairing.h"

#include "kit/core/json.h"

#include <QFile>
#include <QSysInfo>

namespace kestrel {

namespace {

// One value of a shell-style assignment file: quoted with " or ', or bare; a backslash takes
// the next character as it stands (inside single quotes it is an ordinary character).
QByteArray unquoted(QByteArrayView value)
{
    QByteArray out;
    char quote = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An opening quote counts only outside quotes, so the other kind inside is plain text:
        // "Ann's PC" in double quotes gives Ann's PC. A quote left open runs to the end of the
        // value.
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            // Skips the backslash and takes the next character unexamined, so \" does not close
            // the quote. A backslash at the very end has nothing to escape and is kept.
            out.append(value[++i]);
        } else if (quote == 0 && (c == '#' || c == ' ' || c == '\t')) {
            break; // a bare value ends at a blank or a comment
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace

QString Pairing::deviceName(QByteArrayView machineInfo, const QString &hostName)
{
    const QByteArray key = "PRETTY_HOSTNAME=";
    for (const QByteArray &raw : machineInfo.toByteArray().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(key))
            continue;
        const QString pretty = QString::fromUtf8(unquoted(QByteArrayView(line).sliced(key.size()))).trimmed();
        // An empty or blank value does not end the search; a later line with the same key can
        // still supply the name.
        if (!pretty.isEmpty())
            return pretty;
    }
    return hostName.isEmpty() ? QString(fallbackDeviceName) : hostName;
}

QString Pairing::deviceName()
{
    QFile file(QStringLiteral("/etc/machine-info"));
    // A few lines of settings; anything longer is not that file.
    const QByteArray info = file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
    // A file that cannot be opened gives empty text, which leads to the host name.
    return deviceName(info, QSysInfo::machineHostName());
}

QLatin1StringView rawValue(DeviceRole role) { return json::nameOf(role); }

std::optional<DeviceRole> deviceRoleFromRaw(QStringView raw) { return json::enumFromName<DeviceRole>(raw); }

QString displayWord(DeviceRole role)
{
    switch (role) {
    case DeviceRole::mac: return QStringLiteral("Mac");
    case DeviceRole::phone: return QStringLiteral("iPhone");
    }
    // Reached only by a value outside the enum, which gives an empty string.
    return {};
}

DeviceRole counterpart(DeviceRole role) { return role == DeviceRole::mac ? DeviceRole::phone : DeviceRole::mac; }

PairingError PairingError::keychain(int status, QString reason) { return {Kind::keychain, status, std::move(reason)}; }
PairingError PairingError::network(QString message) { return {Kind::network, 0, std::move(message)}; }
PairingError PairingError::notPaired() { return {Kind::notPaired, 0, {}}; }
PairingError PairingError::key(QString reason) { return {Kind::key, 0, std::move(reason)}; }

QString PairingError::message() const
{
    switch (kind) {
    case Kind::keychain: {
        // For example, status -5 with detail "denied" reads "keychain error -5: denied"; without a
        // detail the text stops after the number.
        QString text = QStringLiteral("keychain error ") + QString::number(status);
        if (!detail.isEmpty())
            text += QStringLiteral(": ") + detail;
        return text;
    }
    case Kind::network:
    case Kind::key: return detail;
    case Kind::notPaired: return QStringLiteral("No paired device.");
    }
    return detail;
}

} // namespace kestrel
