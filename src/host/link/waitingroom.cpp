#include "host/link/waitingroom.h"

#include <algorithm>

namespace kestrel {

int WaitingRoom::sizeFor(qint64 descriptorLimit, qint64 reserve)
{
    // Three quarters of what is left: authenticated links, refused links still closing and
    // OpenCode's connections draw on the rest.
    const qint64 room = (descriptorLimit - reserve) * 3 / 4;
    return int(std::clamp<qint64>(room, 16, maxSize));
}

std::chrono::milliseconds WaitingRoom::honestPace(std::optional<std::chrono::microseconds> roundTrip)
{
    if (!roundTrip)
        return unknownPace;
    // The challenge's way out, the answer's way back, and a margin for a path that varies.
    const auto trips = std::chrono::duration_cast<std::chrono::milliseconds>(3 * *roundTrip);
    return std::min(paceAllowance + trips, unknownPace * 4);
}

WaitingRoom::WaitingRoom(int size, int reservedPerAddress) : m_size(std::max(1, size)), m_reserved(reservedPerAddress)
{
}

int WaitingRoom::heldBy(const QString &address) const
{
    const auto found = m_byAddress.find(address);
    return found == m_byAddress.end() ? 0 : int(found->second.size());
}

std::optional<WaitingRoom::Clock> WaitingRoom::dueAt(Id id) const
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.key.due;
}

WaitingRoom::Verdict WaitingRoom::judge(const QString &address, Clock now) const
{
    if (count() < m_size)
        return {true, std::nullopt};
    const Pressure &top = *m_pressure.begin();
    if (top.head.due <= now)
        return {true, top.head.id};
    const Key &earliest = *m_all.begin();
    if (earliest.due <= now)
        return {true, earliest.id};
    const int held = heldBy(address);
    if (held < m_reserved || held + 2 <= top.held) {
        // An address within its reserve keeps its places: when even the one holding the most is
        // (a phone's requests at once, among a crowd spread thin), the link that has waited
        // longest gives way instead, not the one with the shortest pace, which is the phone's.
        return {true, top.held > m_reserved ? top.head.id : m_byEntry.begin()->second};
    }
    return {};
}

void WaitingRoom::withdrawPressure(const QString &address)
{
    const auto found = m_byAddress.find(address);
    if (found == m_byAddress.end() || found->second.empty())
        return;
    m_pressure.erase(Pressure{int(found->second.size()), *found->second.begin(), address});
}

void WaitingRoom::notePressure(const QString &address)
{
    const auto found = m_byAddress.find(address);
    if (found == m_byAddress.end())
        return;
    if (found->second.empty()) {
        m_byAddress.erase(found);
        return;
    }
    m_pressure.insert(Pressure{int(found->second.size()), *found->second.begin(), address});
}

void WaitingRoom::enter(Id id, const QString &address, Clock challengedAt, std::chrono::milliseconds pace)
{
    if (contains(id))
        leave(id);
    const Key key{challengedAt + pace, m_sequence++, id};
    withdrawPressure(address);
    m_byAddress[address].insert(key);
    notePressure(address);
    m_all.insert(key);
    m_byEntry.emplace_hint(m_byEntry.end(), key.sequence, id);
    m_entries.emplace(id, Entry{address, key, pace});
}

bool WaitingRoom::renew(Id id, Clock now)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end() || found->second.renewed)
        return false;
    const Entry entry = found->second;
    enter(id, entry.address, now, entry.pace);
    m_entries.at(id).renewed = true;
    return true;
}

WaitingRoom::Verdict WaitingRoom::makePlace(const QString &address, Clock now, const std::function<bool(Id)> &answering)
{
    for (int looked = 0; looked < maxRenewalsPerNewcomer; ++looked) {
        const Verdict verdict = judge(address, now);
        if (!verdict.evicts || !answering(*verdict.evicts) || !renew(*verdict.evicts, now))
            return verdict;
    }
    return {};
}

bool WaitingRoom::leave(Id id)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return false;
    const Entry entry = std::move(found->second);
    m_entries.erase(found);
    withdrawPressure(entry.address);
    m_byAddress[entry.address].erase(entry.key);
    notePressure(entry.address);
    m_all.erase(entry.key);
    m_byEntry.erase(entry.key.sequence);
    return true;
}

} // namespace kestrel
