#include "kit/pairing/attention.h"

#include "kit/core/log.h"
#include "kit/pairing/clouddatabasefolder.h"

#include <QUuid>

namespace kestrel {

const QString Attention::recordType = QStringLiteral("Attention");

struct Attention::State {
    CloudDatabase *database = nullptr;
    std::optional<QString> lastPublished;
    std::deque<std::pair<std::optional<QString>, CloudRecord>> pending; // (record to delete, record to save)
    bool draining = false;
};

Attention::Attention(CloudDatabase &database) : m_state(std::make_shared<State>())
{
    m_state->database = &database;
}

Attention::~Attention()
{
    // A drain still running finishes what is queued against a database that outlives it;
    // nothing new can be queued.
}

Attention &Attention::shared()
{
    static Attention attention(FolderCloudDatabase::shared());
    return attention;
}

bool Attention::busy() const
{
    return m_state->draining;
}

void Attention::publish(const QString &kind, const std::optional<QString> &sessionID,
                        const std::optional<QString> &directory, const std::optional<QString> &permissionID)
{
    CloudRecord record;
    record.type = recordType;
    record.name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.fields.insert(QStringLiteral("kind"), kind);
    if (sessionID)
        record.fields.insert(QStringLiteral("sessionID"), *sessionID);
    if (directory)
        record.fields.insert(QStringLiteral("directory"), *directory);
    if (permissionID)
        record.fields.insert(QStringLiteral("permissionID"), *permissionID);

    auto previous = std::exchange(m_state->lastPublished, record.name);
    m_state->pending.emplace_back(std::move(previous), std::move(record));
    if (!m_state->draining) {
        m_state->draining = true;
        drain(m_state);
    }
}

QCoro::Task<> Attention::drain(std::shared_ptr<State> state)
{
    while (!state->pending.empty()) {
        auto [previous, record] = std::move(state->pending.front());
        state->pending.pop_front();
        if (previous) {
            auto removed = co_await state->database->remove(*previous);
            if (!removed && removed.error().code != CloudError::Code::notFound)
                qCWarning(lcAttention).noquote() << "could not delete the previous attention record:"
                                                 << removed.error().message;
        }
        auto saved = co_await state->database->save(std::move(record));
        if (!saved)
            qCWarning(lcAttention).noquote() << "could not save the attention record:" << saved.error().message;
    }
    state->draining = false;
}

} // namespace kestrel
