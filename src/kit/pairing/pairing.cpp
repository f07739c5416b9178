#include "kit/pairing/pairing.h"

#include "kit/core/json.h"

#include <QSysInfo>

namespace kestrel {

QString Pairing::deviceName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QString(fallbackDeviceName) : host;
}

QLatin1StringView rawValue(DeviceRole role) { return json::nameOf(role); }

std::optional<DeviceRole> deviceRoleFromRaw(QStringView raw) { return json::enumFromName<DeviceRole>(raw); }

QString displayWord(DeviceRole role)
{
    switch (role) {
    case DeviceRole::mac: return QStringLiteral("Mac");
    case DeviceRole::phone: return QStringLiteral("iPhone");
    }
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
