/*
 * Publishes small records to a cloud database when an agent needs the user, has the database
 * notify subscribers, and turns a received notification back into the record's details. publish()
 * and withdrawPermission() decide at once which earlier record goes, then queue the work; a single
 * drain() coroutine carries it out in order against the database. The state they share is held by
 * shared pointer, so a running drain can outlast the Attention object. subscribe() registers the
 * notifications, while info() and consume() fetch the record a payload names. The shared state has
 * no lock, so publishing and draining must stay on one thread.
 */
#include "kit/pairing/attention.h"

#include "kit/core/log.h"
#include "kit/pairing/clouddatabasefolder.h"

#include <QUuid>

namespace kestrel {

const QString Attention::recordType = QStringLiteral("Attention");
const QString Attention::legacySubscriptionID = QStringLiteral("kestrelapp-attention");
const QString Attention::permissionSubscriptionID = QStringLiteral("kestrelapp-attention-permission");
const QString Attention::otherSubscriptionID = QStringLiteral("kestrelapp-attention-other");
const QString Attention::permissionCategory = QStringLiteral("KESTRELAPP_PERMISSION");
const QString Attention::attentionCategory = QStringLiteral("KESTRELAPP_ATTENTION");
const QString Attention::allowOnceAction = QStringLiteral("KESTRELAPP_ALLOW_ONCE");
const QString Attention::rejectAction = QStringLiteral("KESTRELAPP_REJECT");
const QString Attention::permissionText = QStringLiteral("Your coding agent is waiting for approval.");
const QString Attention::attentionText = QStringLiteral("Your coding agent needs attention.");

namespace {

// publish() and subscribe() write under these names and decode() reads them back. Renaming one
// makes decode() miss that value in records already saved, and a record whose kind is missing is
// taken for a permission request.
const QString kindField = QStringLiteral("kind");
const QString sessionField = QStringLiteral("sessionID");
const QString directoryField = QStringLiteral("directory");
const QString permissionField = QStringLiteral("permissionID");

// Which earlier record a new one replaces: the same turn's, or for records of no session
// (a missed schedule) the same project's.
QString supersedeKey(const std::optional<QString> &sessionID, const std::optional<QString> &directory)
{
    // The session wins when both are given, so the directory does not affect the key. The prefixes
    // keep a session "x" apart from a directory "x"; with neither given, all such records share
    // the key "directory:" and replace one another.
    if (sessionID)
        return QStringLiteral("session:") + *sessionID;
    return QStringLiteral("directory:") + directory.value_or(QString());
}

} // namespace

struct Attention::State : std::enable_shared_from_this<Attention::State> {
    CloudDatabase *database = nullptr;
    struct Published {
        QString name;
        QString kind;
    };
    // Updated when a record is queued, not when it is saved, so two quick publishes for one
    // session still chain correctly. It lives in memory only: the first publish for a key after a
    // restart replaces nothing.
    QHash<QString, Published> lastPublished; // by supersede key
    struct Pending {
        std::optional<QString> previous;
        std::optional<CloudRecord> record; // nothing: only the previous one goes
    };
    void queue(Pending pending);
    std::deque<Pending> pending;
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

// Stays true until the queue has run empty, whether the saves succeeded or failed.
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
    record.fields.insert(kindField, kind);
    if (sessionID)
        record.fields.insert(sessionField, *sessionID);
    if (directory)
        record.fields.insert(directoryField, *directory);
    if (permissionID)
        record.fields.insert(permissionField, *permissionID);

    const QString key = supersedeKey(sessionID, directory);
    std::optional<QString> previous;
    State::Published published{record.name, kind};
    // The old entry is swapped out and its name becomes the record to delete. For one session,
    // publishing A then B queues {none, A} and then {A, B}.
    if (auto it = m_state->lastPublished.find(key); it != m_state->lastPublished.end())
        previous = std::exchange(*it, std::move(published)).name;
    else
        m_state->lastPublished.insert(key, std::move(published));
    m_state->queue({std::move(previous), std::move(record)});
}

// Acts only while the latest record under the key is a permission request. If a record of another
// kind has since replaced it, that one stays, and the request's removal is already queued with its
// replacement.
void Attention::withdrawPermission(const std::optional<QString> &sessionID, const std::optional<QString> &directory)
{
    const auto it = m_state->lastPublished.constFind(supersedeKey(sessionID, directory));
    if (it == m_state->lastPublished.cend() || it->kind != u"permission")
        return;
    // Copied before the erase, which destroys the entry that the iterator points to.
    const QString previous = it->name;
    m_state->lastPublished.erase(it);
    m_state->queue({previous, std::nullopt});
}

void Attention::State::queue(Pending next)
{
    pending.push_back(std::move(next));
    if (!draining) {
        // Set before the call because drain() runs at once up to its first suspension; a publish
        // arriving while it waits then only appends instead of starting a second drain.
        draining = true;
        drain(shared_from_this());
    }
}

// Takes the shared pointer by value so the coroutine's frame keeps the state alive across each
// wait.
QCoro::Task<> Attention::drain(std::shared_ptr<State> state)
{
    while (!state->pending.empty()) {
        // The entry is moved out and popped before anything is awaited, as the deque may grow
        // during a wait.
        auto [previous, record] = std::move(state->pending.front());
        state->pending.pop_front();
        if (previous)
            co_await state->database->remove(*previous); // already gone, or not reachable: it stays
        if (!record)
            continue;
        // Read now for the log line, since the save takes the record over.
        const QString kind = record->text(kindField).value_or(QString());
        auto saved = co_await state->database->save(std::move(*record));
        if (saved)
            qCInfo(lcAttention, "published attention: %s", qUtf8Printable(kind));
        else
            qCCritical(lcAttention, "attention publish failed: %s", qUtf8Printable(saved.error().message));
    }
    // Nothing suspends between the loop's last test and this line, so an entry queued on this
    // thread is either seen by the loop or starts a new drain.
    state->draining = false;
}

// Each step waits for the one before: save the seed, remove it, then change the subscriptions. A
// failed save ends the attempt with no subscription changed; a failed removal is ignored.
QCoro::Task<> Attention::subscribe(bool contentAvailable)
{
    CloudDatabase *database = m_state->database;
    // The seed makes the record type and its fields exist before a subscription names them.
    CloudRecord seed;
    seed.type = recordType;
    seed.name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    seed.fields.insert(kindField, QStringLiteral("seed"));
    seed.fields.insert(permissionField, QString());
    seed.fields.insert(sessionField, QString());
    seed.fields.insert(directoryField, QString());
    auto saved = co_await database->save(seed);
    if (!saved) {
        qCCritical(lcAttention, "attention subscribe failed: %s", qUtf8Printable(saved.error().message));
        co_return;
    }
    co_await database->remove(seed.name);

    QList<CloudSubscription> subscriptions;
    // The two subscriptions compare the same field with the same value, one for equal and one for
    // different, so a record of a given kind matches just one of them and gets that one's text and
    // category.
    subscriptions.append(CloudSubscription{permissionSubscriptionID, recordType, kindField,
                                           CloudSubscription::Comparison::equals, QStringLiteral("permission"),
                                           CloudNotificationInfo{permissionText, QStringLiteral("default"),
                                                                 permissionCategory, contentAvailable}});
    subscriptions.append(CloudSubscription{otherSubscriptionID, recordType, kindField,
                                           CloudSubscription::Comparison::differs, QStringLiteral("permission"),
                                           CloudNotificationInfo{attentionText, QStringLiteral("default"),
                                                                 attentionCategory, contentAvailable}});
    QStringList removed;
    removed.append(legacySubscriptionID);
    auto modified = co_await database->modifySubscriptions(std::move(subscriptions), std::move(removed));
    if (!modified)
        qCCritical(lcAttention, "attention subscribe failed: %s", qUtf8Printable(modified.error().message));
    else
        qCInfo(lcAttention, "attention subscriptions in place");
}

Attention::Info Attention::decode(const CloudRecord &record)
{
    Info info;
    info.kind = record.text(kindField).value_or(QStringLiteral("permission"));
    info.sessionID = record.text(sessionField);
    info.directory = record.text(directoryField);
    const auto permission = record.text(permissionField);
    // An empty permission identifier, such as the seed carries, counts as none; empty session and
    // directory texts are passed on as they are.
    if (permission && !permission->isEmpty())
        info.permissionID = permission;
    return info;
}

// The payload comes by value because the coroutine may outlive the caller's copy. A payload that
// is no notification, or a record that cannot be fetched, gives nothing.
QCoro::Task<std::optional<Attention::Info>> Attention::read(CloudDatabase *database, QJsonObject payload, bool remove)
{
    const auto notification = CloudNotification::fromPayload(payload);
    if (!notification)
        co_return std::nullopt;
    auto record = co_await database->fetch(notification->recordName);
    if (!record)
        co_return std::nullopt;
    // The outcome of the removal is not checked, so the caller gets the details even when the
    // record could not be deleted.
    if (remove)
        co_await database->remove(record->name);
    co_return decode(*record);
}

QCoro::Task<std::optional<Attention::Info>> Attention::info(QJsonObject payload)
{
    return read(m_state->database, std::move(payload), false);
}

QCoro::Task<std::optional<Attention::Info>> Attention::consume(QJsonObject payload)
{
    return read(m_state->database, std::move(payload), true);
}

} // namespace kestrel
