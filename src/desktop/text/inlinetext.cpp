/*
 * Parses inline Markdown into a flat list of styled runs. A Scanner walks the text once and yields
 * atoms in text order: finished pieces, such as plain text, code spans and links, and delimiter
 * runs whose meaning is still open. Only when all atoms exist does resolveEmphasis() pair the
 * delimiter runs and set the styles of what lies between them. parse() then writes unused
 * delimiters as text and joins like neighbours through append(). Link labels and image texts go
 * through parse() themselves, so they arrive in the outer list already resolved.
 */
#include "desktop/text/inlinetext.h"

#include <QRegularExpression>

namespace kestrel::InlineMarkdown {
namespace {

using namespace Qt::StringLiterals;

// A piece of scanned text: either finished text with its look, or a run of delimiter
// characters (*, _ or ~) that may still open or close emphasis.
struct Atom {
    InlineRun run;
    // Null marks finished text; otherwise the atom is a delimiter run and parse() builds its text
    // from `count`.
    QChar delimiter;
    int count = 0; // characters left of a delimiter run
    // Stays fixed while `count` shrinks, because matches() compares the lengths as written.
    int length = 0; // its length as written
    bool canOpen = false;
    bool canClose = false;
    // Whether the run may still take part in a pair; once false, the characters left in `count`
    // are plain text.
    bool active = false;
};

bool isAsciiPunctuation(QChar c)
{
    // These are the characters a backslash can escape. They include symbols such as "$", "+" and
    // "<", which isPunct() alone does not cover.
    return c.unicode() < 0x80 && c.isPrint() && !c.isLetterOrNumber() && c != u' ';
}

bool isPunctuation(QChar c)
{
    return isAsciiPunctuation(c) || c.isPunct() || c.isSymbol();
}

// Flanking rules of emphasis delimiters: whether a run can open, and whether it can close.
void classify(Atom &atom, QChar before, QChar after)
{
    // A null character stands for the edge of the text and counts as a space, so a run at the very
    // start can open and one at the very end can close.
    const bool beforeSpace = before.isNull() || before.isSpace();
    const bool afterSpace = after.isNull() || after.isSpace();
    const bool beforePunct = !before.isNull() && isPunctuation(before);
    const bool afterPunct = !after.isNull() && isPunctuation(after);
    const bool left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
    const bool right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
    // Underscores are stricter, so that those inside words stay text: in "snake_case" the run
    // touches letters on both sides and can neither open nor close, whereas "*" in the same place
    // could do both.
    if (atom.delimiter == u'_') {
        atom.canOpen = left && (!right || beforePunct);
        atom.canClose = right && (!left || afterPunct);
    } else {
        atom.canOpen = left;
        atom.canClose = right;
    }
}

class Scanner {
public:
    explicit Scanner(QStringView text)
        : m_text(text)
    {
    }

    QList<Atom> scan()
    {
        qsizetype i = 0;
        const qsizetype n = m_text.size();
        // Each handler gets the index where its construct starts and returns the index to go on
        // from, which is always further on. Handlers that find no construct put the opening
        // characters into m_pending as text.
        while (i < n) {
            const QChar c = m_text[i];
            if (c == u'\\' && i + 1 < n && isAsciiPunctuation(m_text[i + 1])) {
                m_pending += m_text[i + 1];
                i += 2;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'<') {
                i = autolink(i);
            } else if (c == u'!' && i + 1 < n && m_text[i + 1] == u'[') {
                i = image(i);
            } else if (c == u'[') {
                i = link(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                i = delimiterRun(i);
            } else {
                m_pending += c;
                ++i;
            }
        }
        flush();
        return std::move(m_atoms);
    }

private:
    // Has to run before any other atom is appended, or the plain text collected so far would land
    // after it.
    void flush()
    {
        if (m_pending.isEmpty())
            return;
        Atom atom;
        atom.run.text = std::move(m_pending);
        m_atoms.append(std::move(atom));
        m_pending.clear();
    }

    qsizetype runLength(qsizetype at, QChar c) const
    {
        qsizetype end = at;
        while (end < m_text.size() && m_text[end] == c)
            ++end;
        return end - at;
    }

    // The end of the code span opening at `at`, or -1 when no run of as many backticks closes it.
    qsizetype codeSpanEnd(qsizetype at) const
    {
        // A backtick run of another length is skipped whole and belongs to the content. In
        // "``a`b``" the single backtick does not match the opening two, so the span ends at index
        // 7.
        const qsizetype open = runLength(at, u'`');
        for (qsizetype j = at + open; j < m_text.size();) {
            if (m_text[j] != u'`') {
                ++j;
                continue;
            }
            const qsizetype close = runLength(j, u'`');
            if (close == open)
                return j + close;
            j += close;
        }
        return -1;
    }

    qsizetype codeSpan(qsizetype at)
    {
        const qsizetype open = runLength(at, u'`');
        const qsizetype end = codeSpanEnd(at);
        if (end < 0) {
            // The whole opening run becomes text at once, so its later backticks are not tried as
            // a shorter opening.
            m_pending += m_text.mid(at, open);
            return at + open;
        }
        QString content = m_text.mid(at + open, end - open - (at + open)).toString();
        // The pair goes first, so that a carriage return with its line feed gives one space and
        // not two.
        content.replace(u"\r\n"_s, u" "_s);
        content.replace(u'\n', u' ');
        content.replace(u'\r', u' ');
        // One space is taken from each side, which lets content begin or end with a backtick: "``
        // `a` ``" shows "`a`". Content of blanks alone is kept.
        if (content.size() >= 2 && content.front() == u' ' && content.back() == u' '
            && content.trimmed().size() > 0)
            content = content.mid(1, content.size() - 2);
        flush();
        Atom atom;
        atom.run.text = std::move(content);
        atom.run.code = true;
        m_atoms.append(std::move(atom));
        return end;
    }

    qsizetype autolink(qsizetype at)
    {
        // The scheme needs at least two characters, so "<a:b>" stays text. So does a tag such as
        // "<b>", which neither pattern accepts.
        static const QRegularExpression uri(uR"(\A<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^<>\x00-\x20]*)>)"_s);
        static const QRegularExpression email(
            uR"(\A<([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>)"_s);
        const QStringView rest = m_text.mid(at);
        QRegularExpressionMatch match = uri.match(rest);
        QString target;
        if (match.hasMatch()) {
            target = match.captured(1);
        } else {
            match = email.match(rest);
            if (!match.hasMatch()) {
                m_pending += u'<';
                return at + 1;
            }
            target = u"mailto:"_s + match.captured(1);
        }
        flush();
        Atom atom;
        atom.run.text = match.captured(1);
        atom.run.link = target;
        m_atoms.append(std::move(atom));
        return at + match.capturedLength();
    }

    // The "]" that closes the bracket at `at`, skipping escapes and code spans; -1 if none.
    qsizetype closingBracket(qsizetype at) const
    {
        // `at` must point at a "[", which raises the depth to 1 in the first step. In "[a [b] c]"
        // the inner pair goes to 2 and back, and the result is index 8.
        int depth = 0;
        for (qsizetype j = at; j < m_text.size(); ++j) {
            const QChar c = m_text[j];
            if (c == u'\\') {
                ++j;
            } else if (c == u'`') {
                const qsizetype end = codeSpanEnd(j);
                // The loop adds one itself, so `j` is left on the last character of the code span
                // or of the unclosed run.
                if (end > 0)
                    j = end - 1;
                else
                    j += runLength(j, u'`') - 1;
            } else if (c == u'[') {
                ++depth;
            } else if (c == u']' && --depth == 0) {
                return j;
            }
        }
        return -1;
    }

    void skipBlanks(qsizetype &j) const
    {
        while (j < m_text.size() && (m_text[j] == u' ' || m_text[j] == u'\t' || m_text[j] == u'\n'))
            ++j;
    }

    // Parses "(destination "title")" at `j`; the index after ")" or -1.
    qsizetype destination(qsizetype j, QString &target) const
    {
        // `target` is appended to as the parse goes, so it may hold a partial value when -1 is
        // returned; callers use it only on success.
        const qsizetype n = m_text.size();
        if (j >= n || m_text[j] != u'(')
            return -1;
        ++j;
        skipBlanks(j);
        if (j < n && m_text[j] == u'<') {
            for (++j; j < n && m_text[j] != u'>'; ++j) {
                if (m_text[j] == u'\n' || m_text[j] == u'<')
                    return -1;
                if (m_text[j] == u'\\' && j + 1 < n && isAsciiPunctuation(m_text[j + 1]))
                    ++j;
                target += m_text[j];
            }
            if (j >= n)
                return -1;
            ++j;
        } else {
            // Balanced parentheses belong to the destination: "(a(b)c)" gives "a(b)c". The ")"
            // that ends the link is met at depth 0 and leaves `parens` at -1, so a positive value
            // afterwards means that one was never closed.
            int parens = 0;
            for (; j < n; ++j) {
                const QChar c = m_text[j];
                if (c.isSpace() || c.category() == QChar::Other_Control)
                    break;
                if (c == u'\\' && j + 1 < n && isAsciiPunctuation(m_text[j + 1])) {
                    target += m_text[++j];
                    continue;
                }
                if (c == u'(')
                    ++parens;
                if (c == u')' && parens-- == 0)
                    break;
                target += c;
            }
            if (parens > 0)
                return -1;
        }
        skipBlanks(j);
        // A title is checked for its closing character but not kept; a backslash skips the next
        // character, so an escaped quote does not end it.
        if (j < n && (m_text[j] == u'"' || m_text[j] == u'\'' || m_text[j] == u'(')) {
            const QChar close = m_text[j] == u'(' ? u')' : m_text[j];
            for (++j; j < n && m_text[j] != close; ++j) {
                if (m_text[j] == u'\\')
                    ++j;
            }
            if (j >= n)
                return -1;
            ++j;
            skipBlanks(j);
        }
        if (j >= n || m_text[j] != u')')
            return -1;
        return j + 1;
    }

    qsizetype link(qsizetype at)
    {
        const qsizetype close = closingBracket(at);
        QString target;
        const qsizetype end = close < 0 ? -1 : destination(close + 1, target);
        if (end < 0) {
            m_pending += u'[';
            return at + 1;
        }
        flush();
        // The label is parsed by itself, so emphasis cannot pair across the bracket. Setting the
        // link on every inner run replaces the target of a link nested in the label, while
        // emphasis around the whole link can still style these atoms later.
        const InlineText inner = parse(m_text.mid(at + 1, close - at - 1));
        for (InlineRun run : inner) {
            run.link = target;
            Atom atom;
            atom.run = std::move(run);
            m_atoms.append(std::move(atom));
        }
        return end;
    }

    // "![alt](source)": the picture is never fetched; its alt text stands in its place, linking
    // nowhere. A "!" that opens no image is text.
    qsizetype image(qsizetype at)
    {
        const qsizetype close = closingBracket(at + 1);
        QString source;
        const qsizetype end = close < 0 ? -1 : destination(close + 1, source);
        if (end < 0) {
            m_pending += u'!';
            return at + 1;
        }
        flush();
        for (InlineRun run : parse(m_text.mid(at + 2, close - at - 2))) {
            run.link.clear();
            Atom atom;
            atom.run = std::move(run);
            m_atoms.append(std::move(atom));
        }
        return end;
    }

    qsizetype delimiterRun(qsizetype at)
    {
        const QChar c = m_text[at];
        const qsizetype length = runLength(at, c);
        flush();
        Atom atom;
        atom.delimiter = c;
        atom.count = atom.length = int(length);
        atom.active = true;
        classify(atom, at > 0 ? m_text[at - 1] : QChar(), at + length < m_text.size() ? m_text[at + length] : QChar());
        m_atoms.append(std::move(atom));
        return at + length;
    }

    QStringView m_text;
    QString m_pending;
    QList<Atom> m_atoms;
};

bool matches(const Atom &opener, const Atom &closer)
{
    if (!opener.active || !opener.canOpen || opener.delimiter != closer.delimiter || opener.count == 0)
        return false;
    // Tildes pair only at equal length, one or two, so "~~~" never strikes anything through.
    if (closer.delimiter == u'~')
        return opener.length == closer.length && opener.length <= 2;
    // The rule of three: a run that can both open and close pairs with one whose length
    // adds up to a multiple of three only when both are such multiples.
    if ((opener.canClose || closer.canOpen) && (opener.length + closer.length) % 3 == 0
        && !(opener.length % 3 == 0 && closer.length % 3 == 0))
        return false;
    return true;
}

void resolveEmphasis(QList<Atom> &atoms)
{
    // Closers are taken from left to right, each looking back for the nearest opener that fits. No
    // atom is added or removed here, so the references into the list stay valid. "***a***" takes
    // two rounds: two characters from each side make it strong, then the last one on each side
    // adds emphasis.
    for (qsizetype c = 0; c < atoms.size(); ++c) {
        Atom &closer = atoms[c];
        if (!closer.active || !closer.canClose)
            continue;
        while (closer.count > 0) {
            qsizetype o = c - 1;
            while (o >= 0 && !(atoms[o].delimiter.isNull() ? false : matches(atoms[o], closer)))
                --o;
            if (o < 0)
                break;
            Atom &opener = atoms[o];
            int used = 1;
            if (closer.delimiter == u'~')
                used = closer.count;
            else if (opener.count >= 2 && closer.count >= 2)
                used = 2;
            // Deactivating what lies between keeps pairs from overlapping: in "*a _b* c_" the
            // stars pair first, so the later "_" finds no opener and both underscores stay text.
            for (qsizetype k = o + 1; k < c; ++k) {
                InlineRun &run = atoms[k].run;
                if (closer.delimiter == u'~')
                    run.strikethrough = true;
                else if (used == 2)
                    run.strong = true;
                else
                    run.emphasis = true;
                atoms[k].active = false; // delimiters inside a pair are text now
            }
            opener.count -= used;
            closer.count -= used;
            if (opener.count == 0)
                opener.active = false;
        }
        // A run with characters left that can also open stays active, as a possible opener for a
        // later closer.
        if (closer.count == 0 || !closer.canOpen)
            closer.active = false;
    }
}

} // namespace

void append(InlineText &runs, InlineRun run)
{
    // Dropping empty runs also removes delimiters that were fully used up, which parse() passes
    // with empty text.
    if (run.text.isEmpty())
        return;
    if (!runs.isEmpty() && runs.back().sameLook(run))
        runs.back().text += run.text;
    else
        runs.append(std::move(run));
}

InlineText parse(QStringView text)
{
    QList<Atom> atoms = Scanner(text).scan();
    resolveEmphasis(atoms);
    InlineText runs;
    for (Atom &atom : atoms) {
        // Only the unused characters are written: "**a*" uses one star from each side, which gives
        // a plain "*" followed by an emphasised "a".
        if (!atom.delimiter.isNull())
            atom.run.text = QString(atom.count, atom.delimiter);
        append(runs, std::move(atom.run));
    }
    return runs;
}

QString plainText(const InlineText &runs)
{
    // Only the visible text remains, without link targets or styles: the runs of "**a** [b](c)"
    // give "a b".
    QString text;
    for (const InlineRun &run : runs)
        text += run.text;
    return text;
}

} // namespace kestrel::InlineMarkdown
