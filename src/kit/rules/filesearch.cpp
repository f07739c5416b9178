#include "kit/rules/filesearch.h"

#include "kit/core/graphemes.h"
#include "kit/core/softassert.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrel::FileSearch {

namespace {

constexpr qint64 nameMatchBase = 1000;
constexpr qint64 adjacentPoints = 8;
constexpr qint64 wordStartPoints = 7;
constexpr qint64 plainPoints = 1;

// The query as characters to find: lower-cased, blanks removed, and in composed form so
// that "é" typed one way finds "é" written the other way.
struct Needle {
    QList<QString> characters;
    bool isAscii = false;
    // For ASCII needles: code unit c matches character k when (c | mask[k]) == unit[k],
    // which folds case for letters and compares exactly otherwise. One extra entry that
    // nothing matches lets the first pass run without a bounds test.
    std::vector<char16_t> mask;
    std::vector<int> unit;
};

QString folded(QStringView character)
{
    return character.toString().toLower().normalized(QString::NormalizationForm_C);
}

Needle prepareNeedle(QStringView query)
{
    QString compact;
    for (const QChar c : query.toString().toLower()) {
        if (!c.isSpace())
            compact.append(c);
    }
    compact = compact.normalized(QString::NormalizationForm_C);

    Needle needle;
    needle.isAscii = true;
    for (const QStringView character : graphemeSplit(compact)) {
        QString f = folded(character);
        if (f.size() == 1 && f[0].unicode() < 0x80) {
            const char16_t c = f[0].unicode();
            const bool letter = c >= u'a' && c <= u'z';
            needle.mask.push_back(letter ? 0x20 : 0);
            needle.unit.push_back(c);
        } else {
            needle.isAscii = false;
        }
        needle.characters.append(std::move(f));
    }
    needle.mask.push_back(0);
    needle.unit.push_back(-1);
    return needle;
}

bool isWordSeparator(char16_t c)
{
    return c == u'/' || c == u'.' || c == u'_' || c == u'-' || c == u' ';
}

// The common case: a plain ASCII path, where every code unit is one character.
struct AsciiPath {
    const char16_t *units;
    qsizetype size;
    const Needle *needle;

    static bool isLower(char16_t c) { return c >= u'a' && c <= u'z'; }
    static bool isUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }

    bool same(qsizetype at, qsizetype k) const
    {
        return (units[at] | needle->mask[size_t(k)]) == needle->unit[size_t(k)];
    }
    bool followsWordBreak(qsizetype at) const
    {
        const char16_t before = units[at - 1];
        return isWordSeparator(before) || (isLower(before) && isUpper(units[at]));
    }
    bool isSlash(qsizetype at) const { return units[at] == u'/'; }
};

bool isUpperCharacter(QStringView c)
{
    const QList<uint> scalars = c.toUcs4();
    if (scalars.size() == 1)
        return QChar::isUpper(char32_t(scalars[0]));
    return c.toString().toUpper() == c && c.toString().toLower() != c;
}

bool isLowerCharacter(QStringView c)
{
    const QList<uint> scalars = c.toUcs4();
    if (scalars.size() == 1)
        return QChar::isLower(char32_t(scalars[0]));
    return c.toString().toLower() == c && c.toString().toUpper() != c;
}

// Any other path, taken as user-perceived characters.
struct UnicodePath {
    QList<QStringView> characters;
    QList<QString> foldedCharacters;
    const QList<QString> *needle;
    qsizetype size;

    UnicodePath(QStringView path, const QList<QString> &n)
        : characters(graphemeSplit(path)), needle(&n), size(characters.size())
    {
        foldedCharacters.reserve(size);
        for (const QStringView c : characters)
            foldedCharacters.append(folded(c));
    }

    bool same(qsizetype at, qsizetype k) const { return foldedCharacters[at] == (*needle)[k]; }
    bool followsWordBreak(qsizetype at) const
    {
        const QStringView before = characters[at - 1];
        if (before.size() == 1 && isWordSeparator(before[0].unicode()))
            return true;
        return isLowerCharacter(before) && isUpperCharacter(characters[at]);
    }
    bool isSlash(qsizetype at) const { return characters[at] == u"/"; }
};

// Greedy in-order match from `start`: each needle character takes its first occurrence
// after the previous one, which is what the order of results depends on.
template <class Path>
std::optional<qint64> matchPoints(const Path &path, qsizetype start, qsizetype needleSize)
{
    qint64 points = 0;
    qsizetype previous = -1;
    qsizetype at = start;
    for (qsizetype k = 0; k < needleSize; ++k) {
        while (at < path.size && !path.same(at, k))
            ++at;
        if (at == path.size)
            return std::nullopt;
        if (k > 0 && previous == at - 1)
            points += adjacentPoints;
        points += (at == start || path.followsWordBreak(at)) ? wordStartPoints : plainPoints;
        previous = at;
        ++at;
    }
    return points;
}

template <class Path>
std::optional<qint64> scorePath(const Path &path, qsizetype needleSize)
{
    qsizetype nameStart = path.size;
    while (nameStart > 0 && !path.isSlash(nameStart - 1))
        --nameStart;
    if (const auto points = matchPoints(path, nameStart, needleSize))
        return nameMatchBase + *points - (path.size - nameStart);
    if (const auto points = matchPoints(path, 0, needleSize))
        return *points - path.size / 4;
    return std::nullopt;
}

struct Scored {
    qint64 score;
    qsizetype length; // in characters
};

std::optional<Scored> scoreAgainst(QStringView path, const Needle &needle)
{
    const qsizetype needleSize = needle.characters.size();
    const auto *units = reinterpret_cast<const char16_t *>(path.utf16());
    const qsizetype size = path.size();

    // One pass over the units decides most paths: it finds whether the path is plain ASCII
    // (no CR, which pairs with LF into one character) and, if so, whether the needle occurs
    // in it in order. Only a path that passes is scored. The current needle character stays
    // in registers, so the loop carries no load from one unit to the next.
    char16_t seen = 0;
    bool carriageReturn = false;
    size_t k = 0;
    char16_t mask = needle.mask[0];
    int unit = needle.unit[0];
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = units[i];
        seen |= c;
        carriageReturn |= c == u'\r';
        if ((c | mask) == unit) {
            ++k;
            mask = needle.mask[k];
            unit = needle.unit[k];
        }
    }
    if (seen < 0x80 && !carriageReturn) {
        // An ASCII path cannot hold a character that folds to anything outside ASCII.
        if (!needle.isAscii || qsizetype(k) < needleSize)
            return std::nullopt;
        if (const auto s = scorePath(AsciiPath{units, size, &needle}, needleSize))
            return Scored{*s, size};
        return std::nullopt;
    }
    const UnicodePath unicode(path, needle.characters);
    if (const auto s = scorePath(unicode, needleSize))
        return Scored{*s, unicode.size};
    return std::nullopt;
}

// Plain string order by code point: UTF-16 order differs once surrogates meet U+E000..U+FFFF.
bool codePointLess(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x == y)
            continue;
        if (x >= 0xD800 && y >= 0xD800) {
            auto fix = [](char16_t c) { return char16_t(c >= 0xE000 ? c - 0x800 : c + 0x2000); };
            x = fix(x);
            y = fix(y);
        }
        return x < y;
    }
    return a.size() < b.size();
}

} // namespace

std::optional<qint64> score(QStringView path, QStringView query)
{
    const Needle needle = prepareNeedle(query);
    if (needle.characters.isEmpty())
        return std::nullopt;
    if (const auto s = scoreAgainst(path, needle))
        return s->score;
    return std::nullopt;
}

struct Ranker::State {
    struct Hit {
        qint64 score;
        qsizetype length;
        QString path;
    };

    Needle needle;
    qsizetype limit = 0;
    // The best hits so far, as a heap whose top is the worst of them.
    std::vector<Hit> best;

    static bool better(qint64 score, qsizetype length, QStringView path, const Hit &than)
    {
        if (score != than.score)
            return score > than.score;
        if (length != than.length)
            return length < than.length;
        return codePointLess(path, than.path);
    }
    static bool heapOrder(const Hit &a, const Hit &b) { return better(a.score, a.length, a.path, b); }

    template <class Keep>
    void add(QStringView path, const Keep &keep)
    {
        const auto s = scoreAgainst(path, needle);
        if (!s)
            return;
        if (qsizetype(best.size()) < limit) {
            best.push_back(Hit{s->score, s->length, keep()});
            std::push_heap(best.begin(), best.end(), heapOrder);
        } else if (better(s->score, s->length, path, best.front())) {
            std::pop_heap(best.begin(), best.end(), heapOrder);
            best.back() = Hit{s->score, s->length, keep()};
            std::push_heap(best.begin(), best.end(), heapOrder);
        }
    }
};

Ranker::Ranker(QStringView query, qsizetype limit) : d(std::make_unique<State>())
{
    if (!KESTREL_SOFT_ASSERT(limit >= 0))
        limit = 0;
    d->limit = limit;
    if (limit > 0)
        d->needle = prepareNeedle(query);
    d->best.reserve(size_t(std::min<qsizetype>(limit, 1024)));
}

Ranker::~Ranker() = default;
Ranker::Ranker(Ranker &&) noexcept = default;
Ranker &Ranker::operator=(Ranker &&) noexcept = default;

void Ranker::add(const QString &path)
{
    if (!d->needle.characters.isEmpty())
        d->add(path, [&] { return path; });
}

void Ranker::add(QStringView path)
{
    if (!d->needle.characters.isEmpty())
        d->add(path, [&] { return path.toString(); });
}

QStringList Ranker::results() const
{
    std::vector<State::Hit> sorted = d->best;
    std::sort_heap(sorted.begin(), sorted.end(), State::heapOrder);
    QStringList out;
    out.reserve(qsizetype(sorted.size()));
    for (State::Hit &hit : sorted)
        out.append(std::move(hit.path));
    return out;
}

QStringList rank(const QStringList &paths, QStringView query, qsizetype limit)
{
    Ranker ranker(query, limit);
    for (const QString &path : paths)
        ranker.add(path);
    return ranker.results();
}

} // namespace kestrel::FileSearch
