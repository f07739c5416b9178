#include "kit/rules/slashinput.h"

#include "kit/core/graphemes.h"

namespace kestrel::SlashInput {

namespace {

// A CR LF pair is one character, and it still ends the name as a line feed would.
bool separates(QStringView character)
{
    return character == u" " || character == u"\n" || character == u"\r\n";
}

QStringView trimmedStart(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    return text.sliced(i);
}

} // namespace

std::optional<Parsed> parse(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    const QList<QStringView> characters = graphemeSplit(trimmed);
    if (characters.size() < 2 || characters.first() != u"/")
        return std::nullopt;
    const QStringView rest = trimmed.sliced(1);
    for (qsizetype i = 1; i < characters.size(); ++i) {
        if (separates(characters[i])) {
            const qsizetype at = characters[i].data() - rest.data();
            return Parsed{rest.first(at).toString(), rest.sliced(at).trimmed().toString()};
        }
    }
    return Parsed{rest.toString(), QString()};
}

std::optional<Parsed> match(QStringView text, const QList<AgentCommand> &commands)
{
    auto parsed = parse(text);
    if (!parsed)
        return std::nullopt;
    for (const AgentCommand &command : commands) {
        if (command.name == parsed->name)
            return parsed;
    }
    return std::nullopt;
}

std::optional<QString> partial(QStringView text)
{
    // Only the start is trimmed: a space after the name means the arguments have begun.
    const QStringView trimmed = trimmedStart(text);
    const QList<QStringView> characters = graphemeSplit(trimmed);
    if (characters.isEmpty() || characters.first() != u"/")
        return std::nullopt;
    for (qsizetype i = 1; i < characters.size(); ++i) {
        if (separates(characters[i]))
            return std::nullopt;
    }
    return trimmed.sliced(1).toString();
}

} // namespace kestrel::SlashInput
