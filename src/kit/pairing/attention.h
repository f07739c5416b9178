#pragma once

#include "kit/pairing/clouddatabase.h"

#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace kestrel {

// Attention records: what makes a paired phone tell its user that the agent on this computer
// waits for an answer or has finished. One record is kept at a time; each new one replaces
// the last.
class Attention {
public:
    static const QString recordType; // "Attention"

    explicit Attention(CloudDatabase &database);
    ~Attention();
    Attention(const Attention &) = delete;
    Attention &operator=(const Attention &) = delete;

    // Over the shared private database.
    static Attention &shared();

    // Returns at once. Builds the record (absent values left unset) under a fresh name, then
    // deletes the previous record and saves this one. Publications are written one after the
    // other in call order, so an older record can never be saved after a newer one has
    // replaced it. Failures are only logged.
    void publish(const QString &kind, const std::optional<QString> &sessionID,
                 const std::optional<QString> &directory, const std::optional<QString> &permissionID);

    // Whether publications are still being written.
    bool busy() const;

private:
    struct State;
    static QCoro::Task<> drain(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

} // namespace kestrel
