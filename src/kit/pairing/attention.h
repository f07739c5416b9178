#pragma once

#include "kit/pairing/clouddatabase.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace kestrel {

// Attention records: what makes a paired phone tell its user that the agent on this computer
// waits for an answer or has finished. The phone holds two subscriptions on the record type,
// one for permission requests and one for everything else, and is notified when a record is
// created. Each turn keeps one record at a time: a new record of a session replaces that
// session's last one and leaves other sessions' records alone.
class Attention {
public:
    static const QString recordType;             // "Attention"
    static const QString legacySubscriptionID;   // "kestrelapp-attention"
    static const QString permissionSubscriptionID; // "kestrelapp-attention-permission"
    static const QString otherSubscriptionID;    // "kestrelapp-attention-other"
    static const QString permissionCategory;     // "KESTRELAPP_PERMISSION"
    static const QString attentionCategory;      // "KESTRELAPP_ATTENTION"
    static const QString allowOnceAction;        // "KESTRELAPP_ALLOW_ONCE"
    static const QString rejectAction;           // "KESTRELAPP_REJECT"
    static const QString permissionText;         // "Your coding agent is waiting for approval."
    static const QString attentionText;          // "Your coding agent needs attention."

    // The content of one record.
    struct Info {
        QString kind;
        std::optional<QString> sessionID;
        std::optional<QString> directory;
        std::optional<QString> permissionID;

        bool operator==(const Info &) const = default;
    };

    explicit Attention(CloudDatabase &database);
    ~Attention();
    Attention(const Attention &) = delete;
    Attention &operator=(const Attention &) = delete;

    // Over the shared private database.
    static Attention &shared();

    // Returns at once. Builds the record (absent values left unset) under a fresh name, then
    // deletes the previous record of the same session (of the same directory for records
    // without one) and saves this one. Publications are written one after the other in
    // call order, so an older record can never be saved after a newer one has replaced it.
    // Failures are only logged.
    void publish(const QString &kind, const std::optional<QString> &sessionID,
                 const std::optional<QString> &directory, const std::optional<QString> &permissionID);

    // The request a "permission" record announced was answered: that session's record goes
    // (the same queue as publish keeps the order) and nothing new is written, so the phone is
    // not alerted again. Nothing happens when the session's last record was of another kind.
    void withdrawPermission(const std::optional<QString> &sessionID, const std::optional<QString> &directory);

    // Whether publications are still being written.
    bool busy() const;

    // Puts the phone's two subscriptions in place, each notification offering the content-
    // available flag, and removes the earlier single subscription. Failures are logged.
    QCoro::Task<> subscribe(bool contentAvailable);
    // The record a notification names, decoded; nothing when the payload is no query
    // notification or the record cannot be fetched.
    QCoro::Task<std::optional<Info>> info(QJsonObject payload);
    // The same, and deletes the record once fetched.
    QCoro::Task<std::optional<Info>> consume(QJsonObject payload);

    static Info decode(const CloudRecord &record);

private:
    struct State;
    static QCoro::Task<> drain(std::shared_ptr<State> state);
    static QCoro::Task<std::optional<Info>> read(CloudDatabase *database, QJsonObject payload, bool remove);

    std::shared_ptr<State> m_state;
};

} // namespace kestrel
