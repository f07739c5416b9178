/*
 * Checks that LargeLine::seal makes a line that opens to exactly the JSON the event normally
 * encodes to, and that the line stays within the memory estimated for it. The file events built
 * here go through seal and then through open, which takes the client's steps in order: unseal,
 * decompress, decode. The cases vary content, size and whether the client reads compressed
 * payloads.
 */
#include "kit/wire/largeline.h"

#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel::Wire {
namespace {

QByteArray repeating(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 7);
    return bytes;
}

Event fileWithData(QByteArray data)
{
    Event event(EventKind::file);
    FileContent file;
    // The quotes have to be escaped in the JSON, which a hand-assembled line could get wrong.
    file.path = u"photos/\"quoted\" name.png"_s;
    // Read before the next line moves data away.
    file.size = data.size();
    file.data = std::move(data);
    file.version = u"abc"_s;
    event.file = std::move(file);
    return event;
}

// Whole lines are added until the size is reached, so the text may run a little past it. Quotes,
// tabs and line breaks need escaping, and é takes more than one byte in UTF-8.
Event fileWithText(qsizetype size)
{
    Event event(EventKind::file);
    FileContent file;
    file.path = u"notes.md"_s;
    QString text;
    while (text.size() < size)
        text += u"a line with \"quotes\", a tab\t and é\n"_s;
    file.text = text;
    file.size = size;
    event.file = std::move(file);
    return event;
}

// The line opened as the client opens it: the payload as it came, and the event it decodes to.
struct Opened {
    QByteArray payload;
    // Stays empty when any step of open fails, so callers assert it before use.
    std::optional<Event> event;
};

Opened open(const SecureChannel &channel, const QByteArray &line)
{
    Opened out;
    EXPECT_TRUE(line.endsWith('\n'));
    // The newline ends the line on the wire and is not part of the sealed text.
    const auto payload = channel.open(QByteArrayView(line).chopped(1));
    if (!payload)
        return out;
    out.payload = *payload;
    const auto json = Squeeze::decompress(*payload);
    if (json) {
        if (auto event = Event::decode(*json))
            out.event = std::move(*event);
    }
    return out;
}

TEST(LargeLine, OpensToTheSameEventAsTheWholeEventSealedAtOnceAndStaysWithinWhatWasDrawn)
{
    const auto channel = *SecureChannel::derive(QByteArray(32, 'k'), u"server"_s, u"client"_s);
    const struct {
        const char *name;
        Event event;
        bool compress;
        // Differs from compress for the one-byte file: the client would accept compression, but
        // the payload is expected plain.
        bool compressed; // whether the payload comes compressed
    } cases[] = {
        {"random bytes, compressing client", fileWithData(Security::randomBytes(3 * 1024 * 1024 + 1)), true, true},
        {"random bytes, plain client", fileWithData(Security::randomBytes(1024 * 1024 + 2)), false, false},
        {"repeating bytes", fileWithData(repeating(2 * 1024 * 1024)), true, true},
        {"a file of one byte", fileWithData(QByteArray(1, 'x')), true, false},
        {"text", fileWithText(600 * 1024), true, true},
        {"text, plain client", fileWithText(600 * 1024), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = LargeLine::seal(channel, c.event, c.compress);
        ASSERT_TRUE(line);
        const Opened opened = open(channel, *line);
        ASSERT_TRUE(opened.event);
        EXPECT_EQ(*opened.event, c.event);
        EXPECT_EQ(opened.payload.startsWith(Squeeze::marker), c.compressed);
        // Byte for byte the JSON the event encodes to, however it was made.
        EXPECT_EQ(Squeeze::decompress(opened.payload), c.event.encode().value());
        EXPECT_LE(line->size(), LargeLine::memoryFor(c.event)) << "the line outgrew what was drawn for it";
        if (c.event.file && c.event.file->data) {
            // memoryForFile knows only the size of the data, so everything else in the event may
            // add at most 8192 bytes to the estimate.
            EXPECT_LE(LargeLine::memoryFor(c.event), LargeLine::memoryForFile(c.event.file->data->size()) + 8192);
        }
    }
}

TEST(LargeLine, AnEventThatCannotBeEncodedMakesNoLine)
{
    const auto channel = *SecureChannel::derive(QByteArray(32, 'k'), u"server"_s, u"client"_s);
    Event event = fileWithData(repeating(1024 * 1024));
    // A number that is not finite has no JSON.
    event.usage = TurnUsage{};
    event.usage->cost = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(LargeLine::seal(channel, event, true));
}

} // namespace
} // namespace kestrel::Wire
