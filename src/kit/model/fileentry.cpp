#include "kit/model/fileentry.h"

#include <QCollator>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {
namespace {

QCollator makeFinderCollator()
{
    // The C locale would make QCollator compare code points and ignore numeric mode.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// The collator's order of names made of printable ASCII alone, as byte keys compared with
// memcmp: asking the collator for a key costs microseconds a name, which a folder of thousands
// of entries feels. Each character's place is taken from the collator itself, so the keys agree
// with it by construction; only where nothing tailors ASCII (English), since elsewhere letters
// may combine ("aa" in Danish, "ch" in Czech) and a place per character would not hold.
class AsciiOrder {
public:
    explicit AsciiOrder(const QCollator &collator)
    {
        if (collator.locale().language() != QLocale::English)
            return;
        // '0' stands for every run of digits: the collator weighs a run by its value.
        std::string chars;
        for (char c = ' '; c <= '~'; ++c) {
            if (c < '1' || c > '9')
                chars += c;
        }
        const auto text = [](char c) { return QString(QChar::fromLatin1(c)); };
        std::stable_sort(chars.begin(), chars.end(),
                         [&](char a, char b) { return collator.compare(text(a), text(b)) < 0; });
        quint8 place = 1;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (i > 0 && collator.compare(text(chars[i - 1]), text(chars[i])) < 0)
                ++place;
            m_place[std::size_t(chars[i])] = place;
        }
        m_usable = true;
    }

    bool usable() const { return m_usable; }

    // Appends the name's key; false for a name this order cannot place (the collator must).
    bool appendKey(const QString &name, std::string &key) const
    {
        const QChar *c = name.constData();
        const QChar *const end = c + name.size();
        while (c != end) {
            const char16_t u = c->unicode();
            if (u < '0' || u > '9') {
                if (u >= 128 || m_place[u] == 0)
                    return false;
                key += char(m_place[u]);
                ++c;
                continue;
            }
            // A run of digits: its value decides, leading zeros aside, so the count of its
            // digits comes first, then the digits.
            while (c + 1 != end && c->unicode() == '0' && (c + 1)->unicode() >= '0' && (c + 1)->unicode() <= '9')
                ++c;
            const QChar *const first = c;
            while (c != end && c->unicode() >= '0' && c->unicode() <= '9')
                ++c;
            if (c - first > 200)
                return false;
            key += char(m_place['0']);
            key += char(c - first);
            for (const QChar *digit = first; digit != c; ++digit)
                key += char(digit->unicode());
        }
        return true;
    }

private:
    std::array<quint8, 128> m_place{};
    bool m_usable = false;
};

struct FinderOrder {
    QCollator collator = makeFinderCollator();
    AsciiOrder ascii{collator};
};

const FinderOrder &finderOrder()
{
    // A collator is costly to build and not safe to share between threads.
    thread_local const FinderOrder order;
    return order;
}

const QCollator &finderCollator() { return finderOrder().collator; }

// The first bytes of a key as a number that orders as they do, zero-padded: no key byte is zero,
// so a shorter key's padding orders before any longer key's byte.
quint64 keyHead(std::string_view key)
{
    quint64 head = 0;
    for (std::size_t i = 0; i < 8; ++i)
        head = (head << 8) | (i < key.size() ? quint8(key[i]) : 0u);
    return head;
}

// The indexes of `entries` in listing order, from one byte key per name, or nothing when a name
// is not plain ASCII.
std::optional<std::vector<qsizetype>> asciiListingOrder(const QList<FileEntry> &entries, const AsciiOrder &order)
{
    if (!order.usable())
        return std::nullopt;
    std::string keys;
    keys.reserve(std::size_t(entries.size()) * 16);
    // Most keys differ within their first 16 bytes, compared as two numbers; the rest of the key
    // is looked at only when those are equal. Ties keep the entries' order.
    struct Item {
        quint64 head[2];
        std::size_t begin;
        std::size_t end;
        qsizetype index;
        bool directory;
    };
    std::vector<Item> items;
    items.reserve(std::size_t(entries.size()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const std::size_t begin = keys.size();
        if (!order.appendKey(entries[i].name, keys))
            return std::nullopt;
        items.push_back(Item{{}, begin, keys.size(), i, entries[i].directory});
    }
    const std::string_view all(keys);
    for (Item &item : items) {
        const std::string_view key = all.substr(item.begin, item.end - item.begin);
        item.head[0] = keyHead(key);
        item.head[1] = keyHead(key.size() > 8 ? key.substr(8) : std::string_view());
    }
    std::sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
        if (a.directory != b.directory)
            return a.directory;
        if (a.head[0] != b.head[0])
            return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1])
            return a.head[1] < b.head[1];
        const std::size_t aRest = std::min(a.begin + 16, a.end);
        const std::size_t bRest = std::min(b.begin + 16, b.end);
        if (const int rest = all.substr(aRest, a.end - aRest).compare(all.substr(bRest, b.end - bRest)))
            return rest < 0;
        return a.index < b.index;
    });
    std::vector<qsizetype> sorted;
    sorted.reserve(items.size());
    for (const Item &item : items)
        sorted.push_back(item.index);
    return sorted;
}

} // namespace

bool FileEntry::directoriesFirst(const FileEntry &a, const FileEntry &b)
{
    if (a.directory != b.directory)
        return a.directory;
    return finderCollator().compare(a.name, b.name) < 0;
}

void FileEntry::sortForListing(QList<FileEntry> &entries)
{
    const FinderOrder &order = finderOrder();
    auto sorted = asciiListingOrder(entries, order.ascii);
    if (!sorted) {
        // One sort key per name: comparing keys is far cheaper than asking the collator each
        // time, which matters for folders of thousands of entries.
        std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
        keys.reserve(size_t(entries.size()));
        for (qsizetype i = 0; i < entries.size(); ++i)
            keys.emplace_back(order.collator.sortKey(entries[i].name), i);
        std::stable_sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
            const bool aDir = entries[a.second].directory;
            const bool bDir = entries[b.second].directory;
            if (aDir != bDir)
                return aDir;
            return a.first.compare(b.first) < 0;
        });
        sorted.emplace();
        sorted->reserve(keys.size());
        for (const auto &key : keys)
            sorted->push_back(key.second);
    }
    // Each place takes the entry the order names for it, along the order's cycles: no second
    // list of thousands of entries.
    FileEntry *const places = entries.data();
    std::vector<bool> placed(sorted->size());
    for (std::size_t start = 0; start < sorted->size(); ++start) {
        if (placed[start])
            continue;
        FileEntry held = std::move(places[start]);
        std::size_t current = start;
        while (true) {
            placed[current] = true;
            const auto from = std::size_t((*sorted)[current]);
            if (from == start) {
                places[current] = std::move(held);
                break;
            }
            places[current] = std::move(places[from]);
            current = from;
        }
    }
}

} // namespace kestrel
