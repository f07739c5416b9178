#pragma once

// Standard base64 (RFC 4648 section 4, with padding) between caller-sized buffers: the JSON
// layer and the sealed channel carry megabytes of it per line, so neither makes a temporary
// nor takes a second pass to check the characters.

#include <QByteArrayView>

namespace kestrel::Base64 {

constexpr qsizetype encodedSize(qsizetype bytes) { return (bytes + 2) / 3 * 4; }

// Writes encodedSize(bytes.size()) characters to out.
void encode(QByteArrayView bytes, char *out);

// What text decodes to, its padding taken off; -1 when its length is not a multiple of four.
qsizetype decodedSize(QByteArrayView text);

// Decodes text into out, which has room for decodedSize(text) bytes. False (out then holds
// garbage) for a length that is not a multiple of four, a character off the alphabet, or '='
// anywhere but the last one or two places. The bits a padded group leaves over are not checked.
bool decode(QByteArrayView text, char *out);

} // namespace kestrel::Base64
