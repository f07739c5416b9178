#pragma once

#include "kit/pairing/pairedpeer.h"

#include <QList>
#include <QString>

namespace kestrel {

// The name each device shows under in a list of them: its own name, and where another device
// of the list has the same name (two Macs both called "MacBook Pro"), the short form of its
// id beside it, so the rows can be told apart and the right one revoked.
QList<QString> distinctPeerNames(const QList<PairedPeer> &peers);

// The first six letters and digits of a device id: "3F2A9C" of "3F2A9C1E-…".
QString shortDeviceID(const QString &id);

} // namespace kestrel
