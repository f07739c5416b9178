#pragma once

#include <QHashFunctions>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace kestrel {

// Which links may wait to authenticate, and which one gives way to a newcomer when the room is
// full. One rule for every link that has not proved a paired key, whatever it has sent: silent,
// half an auth line, or a whole one still on its way. A refused link leaves at its refusal, and
// an authenticated one is safe. Pure: it is told the time.
//
// An honest client answers the challenge within a round trip and a moment to compute its tag:
// its honest pace. A link is due once that long has passed since its challenge, and the links
// are ordered by when they fall due. When the room is full a newcomer takes the place of
//   1. the earliest-due link of the address holding the most places, when that link is due;
//   2. else the earliest-due link anywhere, when that one is due: a newcomer is never refused
//      while any link has stalled past its pace;
//   3. else, when the newcomer's address holds fewer than its reserved places, or two fewer than
//      the address holding the most, the earliest-due link of the address holding the most, or,
//      when even that address holds no more than its reserve, the link that has waited longest;
// and otherwise it is refused: the address holding the most is its own, and every link there
// keeps to its pace. A crowd behind the phone's own address is outlived by the phone, whose
// link is the newest and answers first; a crowd spread thin leaves every address below its
// reserve. Judging a newcomer costs O(1), a link's entry or departure O(log n).
class WaitingRoom {
public:
    using Id = quintptr;
    using Clock = std::chrono::milliseconds;

    struct Verdict {
        bool admitted = false;
        std::optional<Id> evicts; // the link that gives its place, when the room is full
    };

    // The room for a descriptor limit: most of what the limit leaves above the reserve the
    // server keeps for everything else, within what the memory of waiting links may sensibly take.
    static int sizeFor(qint64 descriptorLimit, qint64 reserve);
    // What an honest client needs, from the link's round trip when it is known.
    static std::chrono::milliseconds honestPace(std::optional<std::chrono::microseconds> roundTrip);
    static constexpr std::chrono::milliseconds paceAllowance{30};
    static constexpr std::chrono::milliseconds unknownPace{1000};
    static constexpr int maxSize = 16384;

    WaitingRoom(int size, int reservedPerAddress);

    // Where a newcomer from `address` would go now.
    Verdict judge(const QString &address, Clock now) const;
    void enter(Id id, const QString &address, Clock challengedAt, std::chrono::milliseconds pace);
    // False when the link was not waiting.
    bool leave(Id id);
    // Where a newcomer from `address` goes, making its place: a link that would give way while
    // `answering` it (bytes of it wait to be read) is renewed instead, and the next is looked
    // at, a few at most. Admitted with `evicts` set: that link is to be closed.
    Verdict makePlace(const QString &address, Clock now, const std::function<bool(Id)> &answering);
    // The link has just shown it is alive: due a pace from now. Once only: a link that stays
    // unread past a second pace is not answering but holding its place. False, with nothing
    // changed, when it was renewed before (or is not waiting).
    bool renew(Id id, Clock now);
    static constexpr int maxRenewalsPerNewcomer = 4;

    bool contains(Id id) const { return m_entries.contains(id); }
    int count() const { return int(m_entries.size()); }
    int size() const { return m_size; }
    int heldBy(const QString &address) const;
    // When a waiting link falls due.
    std::optional<Clock> dueAt(Id id) const;

private:
    struct Key {
        Clock due;
        quint64 sequence; // the order of entry, among links due at one moment
        Id id;
        bool operator<(const Key &other) const
        {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    struct Entry {
        QString address;
        Key key;
        std::chrono::milliseconds pace;
        bool renewed = false;
    };
    // An address's standing: the most places first, then the earliest due.
    struct Pressure {
        int held;
        Key head;
        QString address;
        bool operator<(const Pressure &other) const
        {
            return held != other.held ? held > other.held : head < other.head;
        }
    };

    void withdrawPressure(const QString &address);
    void notePressure(const QString &address);

    int m_size;
    int m_reserved;
    quint64 m_sequence = 0;
    std::unordered_map<Id, Entry> m_entries;
    std::unordered_map<QString, std::set<Key>> m_byAddress;
    std::set<Key> m_all;
    std::map<quint64, Id> m_byEntry; // by sequence: the longest waiting first
    std::set<Pressure> m_pressure;
};

} // namespace kestrel
