#pragma once

#include "kit/core/timers.h"
#include "kit/wire/messages.h"

#include <QHash>
#include <QObject>

#include <chrono>
#include <optional>

namespace kestrel {

// The Macs that lately refused this device. A Mac that refused is not dialled again until
// its wait is over: a link to it gives its refusal at once. Each refusal in a row doubles
// the wait, so a reader that asks again and again cannot hammer a Mac that said no. A
// Mac that accepts the device, or a change of pairings, forgets it all.
class RefusalMemory : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds firstWait{2000};
    static constexpr std::chrono::milliseconds longestWait{std::chrono::minutes(5)};

    explicit RefusalMemory(Timers &timers = Timers::system(), QObject *parent = nullptr);

    // The wait after the given number of refusals in a row (the first is 1).
    static std::chrono::milliseconds waitAfter(int refusals);

    // `sure` when the refusal cannot have come from another Mac: it came under the channel, or
    // over the punched path whose answers prove the key. Any Kestrel on the local network may
    // refuse a device it does not know.
    void refused(const QString &mac, const Wire::Event &refusal, bool sure = false);
    // The remembered refusal while the Mac's wait lasts.
    std::optional<Wire::Event> refusal(const QString &mac) const;
    // The Mac's last sure refusal, its wait over or not, until it accepts the device again or
    // the pairings change: a Mac that surely said no keeps saying it until the two pair again.
    std::optional<Wire::Event> lastRefusal(const QString &mac) const;
    void accepted(const QString &mac);
    void clear();

private:
    struct Entry {
        Wire::Event refusal;
        int refusals = 0;
        bool waiting = false;
        bool sure = false;
        quint64 generation = 0;
    };

    Timers &m_timers;
    QHash<QString, Entry> m_entries;
    quint64 m_generation = 0;
};

} // namespace kestrel
