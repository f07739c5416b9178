#pragma once

#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"

#include <QByteArray>

#include <optional>

// A large event (a file of megabytes, base64 in its JSON) made into its sealed line in one
// buffer: the file's bytes are encoded, compressed and sealed a piece at a time straight into
// the line, so besides the file and the line nothing of its size is ever held. Any thread.
namespace kestrel::Wire::LargeLine {

// What sending the event holds at most while its line is made: the bytes the event carries
// and the most its line can take. Only what can be large is counted.
qint64 memoryFor(const Event &event);
// The same for the answer to a file read of `bytes` bytes, before it is read: sent as bytes,
// or as text, which holds each byte as up to one UTF-16 unit and up to six bytes of JSON.
qint64 memoryForFile(qint64 bytes);
qint64 memoryForText(qint64 bytes);

// The sealed line of the event, compressed first when `compress` and it shrinks; nothing when
// the event cannot be encoded or sealed. The event is let go of as soon as it is encoded.
std::optional<QByteArray> seal(const SecureChannel &channel, Event event, bool compress);

} // namespace kestrel::Wire::LargeLine
