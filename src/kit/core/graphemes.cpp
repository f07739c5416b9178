/*
 * Counts, cuts and splits text by grapheme cluster. Pure ASCII is walked by index, with CR LF as
 * its one two-unit cluster; any other text goes through QTextBoundaryFinder. The prefix and the
 * split parts are views, so the caller's text must outlive them.
 */
#include "kit/core/graphemes.h"

#include <QTextBoundaryFinder>

namespace kestrel {
namespace {

// ASCII text is common and long (base64 payloads); its only multi-unit cluster is CR LF.
bool isAscii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

qsizetype asciiPrefixLength(QStringView text, qsizetype count)
{
    qsizetype i = 0;
    // i moves by units and n by clusters: for "a\r\nb" and count 2, i goes to 1 and then 3.
    for (qsizetype n = 0; n < count && i < text.size(); ++n)
        i += (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
    return i;
}

} // namespace

qsizetype graphemeCount(QStringView text)
{
    if (isAscii(text)) {
        qsizetype n = text.size();
        // A CR LF pair was counted as two units, so one comes off: "a\r\nb" has size 4 and gives
        // 3.
        for (qsizetype i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == u'\r' && text[i + 1] == u'\n')
                --n;
        }
        return n;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1)
        ++n;
    return n;
}

QStringView graphemePrefix(QStringView text, qsizetype count)
{
    if (count <= 0)
        return text.first(0);
    if (isAscii(text))
        return text.first(asciiPrefixLength(text, count));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    // Holds the last boundary reached, so a count beyond the text returns all of it.
    qsizetype end = 0;
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        end = next;
    }
    return text.first(end);
}

QList<QStringView> graphemeSplit(QStringView text)
{
    QList<QStringView> out;
    if (isAscii(text)) {
        out.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            const qsizetype length = (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
            out.append(text.sliced(i, length));
            // The loop's own increment adds the other unit, so CR LF moves i by two.
            i += length - 1;
        }
        return out;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start)
            out.append(text.sliced(start, end - start));
        start = end;
    }
    return out;
}

} // namespace kestrel
