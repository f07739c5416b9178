/*
 * Plays the private cloud database with JSON files in one folder: one file per record, with
 * subscriptions, inboxes and locks in subfolders. A save takes the record's lock, compares change
 * tags, writes the record under a fresh tag and, if it was new, appends a line to the inbox of
 * each subscriber with a matching subscription; takeInbox later reads and empties that inbox.
 * Processes share nothing but these files, so the lock files are what keeps their writes in turn.
 * The coroutine methods at the end only wrap the blocking ones.
 */
#include "kit/pairing/clouddatabasefolder.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/pairing/deviceidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cmath>

namespace kestrel {
namespace {

const QString extension = QStringLiteral(".json");

// Leaves serverRecord empty; the one error that carries a record, the conflict in saveNow, is
// built there by hand.
CloudError error(CloudError::Code code, QString message)
{
    return CloudError{code, std::move(message), std::nullopt};
}

// Each value becomes an object with a single key that names its type, for example {"int":"42"},
// because JSON alone cannot tell text from bytes or a date from a double. The keys must stay in
// step with decodeValue.
QJsonObject encodeValue(const CloudValue &value)
{
    return std::visit(
        [](const auto &v) -> QJsonObject {
            using T = std::decay_t<decltype(v)>;
            // Bytes travel as Base64 text. Integers travel as digits because a reader that holds
            // JSON numbers as doubles would turn 9007199254740993 into 9007199254740992.
            if constexpr (std::is_same_v<T, QString>)
                return {{QStringLiteral("string"), v}};
            else if constexpr (std::is_same_v<T, QByteArray>)
                return {{QStringLiteral("bytes"), QString::fromLatin1(v.toBase64())}};
            else if constexpr (std::is_same_v<T, Date>)
                return {{QStringLiteral("date"), v.sinceReference}};
            else if constexpr (std::is_same_v<T, qint64>)
                return {{QStringLiteral("int"), QString::number(v)}};
            else if constexpr (std::is_same_v<T, double>)
                return {{QStringLiteral("double"), v}};
            else
                return {{QStringLiteral("strings"), QJsonArray::fromStringList(v)}};
        },
        value);
}

// The strict inverse of encodeValue: the tag and the JSON type under it must both fit, otherwise
// there is no value at all and decode refuses the whole record.
std::optional<CloudValue> decodeValue(const QJsonObject &object)
{
    if (object.size() != 1)
        return std::nullopt;
    const QString tag = object.begin().key();
    const QJsonValue v = object.begin().value();
    if (tag == u"string" && v.isString())
        return CloudValue(v.toString());
    if (tag == u"bytes" && v.isString()) {
        // By default Qt skips characters that are not Base64 and returns whatever is left;
        // aborting makes a damaged value fail instead of yielding different bytes.
        auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return CloudValue(*decoded);
    }
    if (tag == u"date" && v.isDouble() && std::isfinite(v.toDouble()))
        return CloudValue(Date{v.toDouble()});
    if (tag == u"int" && v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return CloudValue(n);
    }
    if (tag == u"double" && v.isDouble())
        return CloudValue(v.toDouble());
    if (tag == u"strings" && v.isArray()) {
        QStringList list;
        for (const auto &item : v.toArray()) {
            // One item that is not text refuses the whole list, since dropping it would silently
            // shorten the value.
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return CloudValue(list);
    }
    // Reached for an unknown tag and for a known tag over the wrong JSON type, such as {"int":42}.
    return std::nullopt;
}

// Two processes (or a synced copy) writing one record take turns through its lock file; a
// lock left by a process that died is taken over after a while.
CloudResult<std::unique_ptr<QLockFile>> lockFile(const QString &path)
{
    // QLockFile does not create missing folders, so the first lock in a new database needs this.
    if (auto made = files::makeFolder(QFileInfo(path).absolutePath()); !made)
        return error(CloudError::Code::failed, made.error().message);
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(std::chrono::seconds(10));
    // Writers hold a lock for one small file write, so a short wait usually suffices; the
    // lock file's own retry starts at a tenth of a second, far longer than that.
    QDeadlineTimer deadline(std::chrono::seconds(5));
    // Tries without waiting, then sleeps 1, 2, 4, 8, 16, 32 and from then on 50 ms between tries,
    // until the five seconds are over. The sleep blocks the calling thread.
    for (std::chrono::milliseconds pause{1}; !lock->tryLock(std::chrono::milliseconds(0));
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        // Only LockFailedError means that someone else holds the lock; other errors, such as a
        // missing permission, would not go away by waiting.
        if (lock->error() != QLockFile::LockFailedError)
            return error(CloudError::Code::failed, QStringLiteral("Could not make the lock file %1.").arg(path));
        if (deadline.hasExpired())
            return error(CloudError::Code::failed, QStringLiteral("The record is locked by another writer."));
        QThread::msleep(static_cast<unsigned long>(pause.count()));
    }
    // The caller owns the lock, and destroying it releases it, so an early return needs no unlock
    // of its own.
    return lock;
}

// Records name the user's devices, projects and sessions: the owner's alone.
CloudResult<Ok> writeAtomically(const QString &path, const QByteArray &bytes)
{
    if (auto written = files::writeFile(path, bytes); !written)
        return error(CloudError::Code::failed, written.error().message);
    return Ok{};
}

QString subscriptionFolder(const QString &root, const QString &subscriber)
{
    return root + QStringLiteral("/subscriptions/") + subscriber;
}

QString inboxFile(const QString &root, const QString &subscriber)
{
    return root + QStringLiteral("/inbox/") + subscriber + QStringLiteral(".jsonl");
}

// Goes through the files in name order, so subscriptions fire in a stable order. A missing folder
// gives an empty list, and a file that cannot be opened or decoded is passed over without failing
// the rest.
QList<CloudSubscription> readSubscriptions(const QString &folder)
{
    QList<CloudSubscription> out;
    const auto files = QDir(folder).entryInfoList({u'*' + extension}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        if (out.size() >= FolderCloudDatabase::maxSubscriptions || info.size() > FolderCloudDatabase::maxRecordBytes)
            break;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (auto subscription = json::decode<CloudSubscription>(file.readAll()))
            out.append(std::move(*subscription));
    }
    return out;
}

} // namespace

FolderCloudDatabase::FolderCloudDatabase(QString folder) : FolderCloudDatabase(std::move(folder), Options{}) {}

FolderCloudDatabase::FolderCloudDatabase(QString folder, Options options)
    : m_folder(std::move(folder)), m_options(std::move(options))
{
}

QString FolderCloudDatabase::defaultFolder()
{
    return paths::dataDir() + QStringLiteral("/cloud/private");
}

QString FolderCloudDatabase::configuredFolder(const Settings &settings)
{
    const QString folder = SettingsSchema::checkedString(settings, folderKey).value_or(QString());
    // An unset or empty setting falls back to the default folder. cleanPath turns a path like
    // /a/b/../c/ into /a/c, so the parts appended elsewhere with a leading slash join cleanly.
    return folder.isEmpty() ? defaultFolder() : QDir::cleanPath(paths::expandHome(folder));
}

FolderCloudDatabase &FolderCloudDatabase::shared()
{
    // Built on the first call, so the folder setting is read once and a later change has no effect
    // on this instance. The settings pointer is kept, and the account status is looked up through
    // it on each call.
    static FolderCloudDatabase database(configuredFolder(Settings::shared()),
                                        Options{&Settings::shared(), DeviceID::upcoming()});
    return database;
}

CloudAccountStatus FolderCloudDatabase::accountStatusNow() const
{
    // A database without settings has no account to simulate and counts as signed in.
    if (!m_options.settings)
        return CloudAccountStatus::available;
    // Absent, it plays an account signed in; a word it does not know, one it cannot tell.
    const QString text = m_options.settings->string(QString(accountStatusKey)).value_or(QStringLiteral("available"));
    static const std::pair<QLatin1StringView, CloudAccountStatus> statuses[] = {
        {QLatin1StringView("available"), CloudAccountStatus::available},
        {QLatin1StringView("noAccount"), CloudAccountStatus::noAccount},
        {QLatin1StringView("restricted"), CloudAccountStatus::restricted},
        {QLatin1StringView("couldNotDetermine"), CloudAccountStatus::couldNotDetermine},
        {QLatin1StringView("temporarilyUnavailable"), CloudAccountStatus::temporarilyUnavailable},
    };
    for (const auto &[name, status] : statuses) {
        if (text == name)
            return status;
    }
    return CloudAccountStatus::couldNotDetermine;
}

// Returns the error to hand back, or nothing when work may go on. Every status but available gives
// the same notAuthenticated error, even a temporary one; accountStatus is the way to tell them
// apart.
std::optional<CloudError> FolderCloudDatabase::unavailable() const
{
    if (accountStatusNow() == CloudAccountStatus::available)
        return std::nullopt;
    return error(CloudError::Code::notAuthenticated, QStringLiteral("No account is signed in to the cloud."));
}

// Names become file names, so this is what keeps them inside the database folder: without a slash
// or a leading dot, neither "a/b" nor ".." nor ".locks" passes, while "a-1.b" does. The check for
// an empty name must come first, because front() needs a character.
bool FolderCloudDatabase::isValidName(QStringView name)
{
    if (name.isEmpty() || name.size() > 255 || name.front() == u'.')
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
               c == u'_' || c == u'-';
    });
}

// Does not check the name; callers run isValidName first.
QString FolderCloudDatabase::pathOf(const QString &name) const
{
    return m_folder + u'/' + name + extension;
}

// No valid name starts with a dot, so .locks cannot clash with a subscriber or record name.
// Subscriptions and inboxes use the same folder with prefixed names; a record called inbox-x would
// share the lock of the inbox of x.
QString FolderCloudDatabase::lockPath(const QString &name) const
{
    return m_folder + QStringLiteral("/.locks/") + name + QStringLiteral(".lock");
}

QByteArray FolderCloudDatabase::encode(const CloudRecord &record)
{
    QJsonObject fields;
    for (auto it = record.fields.cbegin(); it != record.fields.cend(); ++it)
        fields.insert(it.key(), encodeValue(it.value()));
    QJsonObject object{{QStringLiteral("type"), record.type},
                       {QStringLiteral("name"), record.name},
                       {QStringLiteral("fields"), fields}};
    // Left out rather than written as null, because decode accepts a missing tag but refuses one
    // that is not text.
    if (record.changeTag)
        object.insert(QStringLiteral("changeTag"), *record.changeTag);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Result<CloudRecord> FolderCloudDatabase::decode(const QByteArray &bytes)
{
    QJsonParseError parseError;
    const auto document = QJsonDocument::fromJson(bytes, &parseError);
    // A parse failure leaves a null document, so this one test covers broken JSON as well as
    // arrays.
    if (!document.isObject())
        return makeError(QStringLiteral("The stored record is not a JSON object."));
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QStringLiteral("type"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue fields = object.value(QStringLiteral("fields"));
    const QJsonValue tag = object.value(QStringLiteral("changeTag"));
    if (!type.isString() || !name.isString() || !fields.isObject() || !(tag.isUndefined() || tag.isString()))
        return makeError(QStringLiteral("The stored record lacks its type, name or fields."));
    CloudRecord record;
    record.type = type.toString();
    record.name = name.toString();
    if (tag.isString())
        record.changeTag = tag.toString();
    const QJsonObject fieldObject = fields.toObject();
    for (auto it = fieldObject.begin(); it != fieldObject.end(); ++it) {
        // A single unreadable field refuses the record. If it were skipped, a caller that fetches,
        // changes and saves would erase that field from the stored copy.
        auto value = it.value().isObject() ? decodeValue(it.value().toObject()) : std::nullopt;
        if (!value)
            return makeError(QStringLiteral("The stored record has an unreadable field \"%1\".").arg(it.key()));
        record.fields.insert(it.key(), std::move(*value));
    }
    return record;
}

CloudResult<CloudRecord> FolderCloudDatabase::fetchNow(const QString &name) const
{
    if (auto refused = unavailable())
        return *refused;
    return readRecord(name);
}

// Reads without looking at the account or taking a lock; fetchNow and saveNow check the account
// before they call it, and saveNow also holds the record's lock.
CloudResult<CloudRecord> FolderCloudDatabase::readRecord(const QString &name) const
{
    if (!isValidName(name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    QFile file(pathOf(name));
    // A missing file must stay distinct from an unreadable one: saveNow takes notFound as leave to
    // create the record and stops on any other error.
    if (!file.exists())
        return error(CloudError::Code::notFound, QStringLiteral("No record named %1.").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return error(CloudError::Code::failed, QStringLiteral("Could not read the record %1: %2").arg(name, file.errorString()));
    if (file.size() > maxRecordBytes)
        return error(CloudError::Code::failed, QStringLiteral("The record %1 is too large.").arg(name));
    // The explicit limit bounds the read even if the file grows after the size check.
    auto record = decode(file.read(maxRecordBytes + 1));
    if (!record)
        return error(CloudError::Code::failed, record.error().message);
    // A file copied from a.json to b.json still names a inside; returning it for b would give the
    // caller a record whose next save goes to a.
    if (record->name != name)
        return error(CloudError::Code::failed, QStringLiteral("The record %1 is stored under another name.").arg(name));
    return std::move(record).value();
}

// Creates or replaces a record and returns it with its new tag, which the caller needs for its
// next save.
CloudResult<CloudRecord> FolderCloudDatabase::saveNow(CloudRecord record)
{
    if (auto refused = unavailable())
        return *refused;
    if (!isValidName(record.name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    // Taken before the stored record is read, so that comparing the tags and writing form one
    // step. Otherwise two writers could both see the same tag, and the second would overwrite the
    // first.
    auto lock = lockFile(lockPath(record.name));
    if (!lock)
        return lock.error();
    auto stored = readRecord(record.name);
    const bool created = !stored;
    if (stored) {
        // Two devices read tag t1 and the first saves, which stores t2. The second still brings
        // t1, so it gets a conflict holding the stored record to merge with. A record without a
        // tag conflicts with any stored record that has one.
        if (record.changeTag != stored->changeTag) {
            return CloudError{CloudError::Code::conflict,
                              QStringLiteral("The record %1 changed since it was read.").arg(record.name),
                              std::move(stored).value()};
        }
    } else if (stored.error().code != CloudError::Code::notFound) {
        // A stored file that cannot be read or decoded is left as it is instead of being
        // overwritten as if the name were free.
        return stored.error();
    }

    // Each save gets a new tag, even when the fields are unchanged, so copies read earlier no
    // longer match.
    record.changeTag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray bytes = encode(record);
    // Checked before writing, since readRecord refuses anything over the same limit and the record
    // could not be fetched again.
    if (bytes.size() > maxRecordBytes)
        return error(CloudError::Code::invalid, QStringLiteral("The record %1 is too large.").arg(record.name));
    if (auto written = writeAtomically(pathOf(record.name), bytes); !written)
        return written.error();
    (*lock)->unlock();
    // The record's lock is released by now, so waiting for a busy inbox does not hold up other
    // writers of this record. Replacing a record notifies nobody, and a notification that cannot
    // be delivered does not fail the save.
    if (created)
        notifySubscribers(record);
    return record;
}

// Deletes whatever version is stored, with no change tag to compare.
CloudResult<Ok> FolderCloudDatabase::removeNow(const QString &name)
{
    if (auto refused = unavailable())
        return *refused;
    if (!isValidName(name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    // Keeps the deletion from falling between the read and the write of a save of the same record.
    auto lock = lockFile(lockPath(name));
    if (!lock)
        return lock.error();
    QFile file(pathOf(name));
    if (!file.exists())
        return error(CloudError::Code::notFound, QStringLiteral("No record named %1.").arg(name));
    if (!file.remove())
        return error(CloudError::Code::failed, QStringLiteral("Could not delete the record %1: %2").arg(name, file.errorString()));
    return Ok{};
}

QList<CloudSubscription> FolderCloudDatabase::subscriptions() const
{
    return readSubscriptions(subscriptionFolder(m_folder, m_options.subscriber));
}

CloudResult<Ok> FolderCloudDatabase::modifySubscriptionsNow(const QList<CloudSubscription> &save, const QStringList &remove)
{
    if (auto refused = unavailable())
        return *refused;
    if (!isValidName(m_options.subscriber))
        return error(CloudError::Code::invalid, QStringLiteral("This database has no subscriber to hold subscriptions."));
    // All ids are checked before the first file is touched, so a bad one leaves the stored
    // subscriptions unchanged.
    for (const auto &subscription : save) {
        if (!isValidName(subscription.id))
            return error(CloudError::Code::invalid, QStringLiteral("Not a valid subscription id."));
    }
    const QString folder = subscriptionFolder(m_folder, m_options.subscriber);
    // Covers counting, writing and deleting, so another process changing the same subscriber's set
    // has to wait for the end of all three.
    auto lock = lockFile(lockPath(QStringLiteral("subscriptions-") + m_options.subscriber));
    if (!lock)
        return lock.error();
    QStringList kept;
    for (const auto &subscription : readSubscriptions(folder))
        kept.append(subscription.id);
    for (const auto &subscription : save) {
        if (!kept.contains(subscription.id) && !remove.contains(subscription.id) && kept.size() >= maxSubscriptions)
            return error(CloudError::Code::invalid, QStringLiteral("Too many subscriptions."));
        auto bytes = json::encode(subscription);
        if (!bytes)
            return error(CloudError::Code::invalid, bytes.error().message);
        if (auto written = writeAtomically(folder + u'/' + subscription.id + extension, *bytes); !written)
            return written.error();
        kept.append(subscription.id);
    }
    const auto saved = [&](const QString &id) {
        return std::any_of(save.begin(), save.end(), [&](const CloudSubscription &s) { return s.id == id; });
    };
    // Removal comes last: a save that fails has returned before this, with the subscriptions to be
    // removed still in place. An id in both lists stays, so saving a while removing a and b
    // deletes only b.
    for (const QString &id : remove) {
        // Ids to remove are not refused when invalid, just skipped, since no subscription can be
        // stored under one. A file that is already gone is no error either.
        if (isValidName(id) && !saved(id))
            QFile::remove(folder + u'/' + id + extension);
    }
    return Ok{};
}

// Each folder under subscriptions stands for one subscriber. A subscriber gets one line for each
// of its subscriptions that matches, so one record can leave several. Problems are passed over or
// logged, because the record is already saved.
void FolderCloudDatabase::notifySubscribers(const CloudRecord &created)
{
    const QString root = m_folder + QStringLiteral("/subscriptions");
    const auto subscribers = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &subscriber : subscribers) {
        if (!isValidName(subscriber))
            continue;
        for (const auto &subscription : readSubscriptions(root + u'/' + subscriber)) {
            if (!subscription.matches(created))
                continue;
            const CloudNotification notification{subscription.id, created.name, subscription.notification};
            // Compact JSON contains no raw line breaks, even when a text value has one, so the
            // newline added here is a dependable separator for takeInbox.
            const QByteArray line =
                QJsonDocument(notification.toPayload()).toJson(QJsonDocument::Compact) + '\n';
            // The same lock as in takeInbox; without it a line appended between that method's read
            // and its truncation would be lost. It is released at the end of each pass.
            auto lock = lockFile(lockPath(QStringLiteral("inbox-") + subscriber));
            if (!lock)
                continue;
            std::ignore = files::makeFolder(m_folder + QStringLiteral("/inbox"));
            QFile inbox(inboxFile(m_folder, subscriber));
            // Has to be asked before the file is opened, because opening for append creates it.
            // Only a new inbox gets its permissions set.
            const bool fresh = !inbox.exists();
            // Counts the new line too, so the file stays within the amount takeInbox reads in one
            // go. The loop goes on, since a shorter line of another subscription may still fit.
            if (inbox.size() + line.size() > maxInboxBytes) {
                qCWarning(lcAttention, "the cloud inbox of %s is full; a notification was dropped",
                          qUtf8Printable(subscriber));
                continue;
            }
            if (!inbox.open(QIODevice::Append) ||
                (fresh && !inbox.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) ||
                inbox.write(line) != line.size())
                qCWarning(lcAttention, "could not append to the cloud inbox of %s", qUtf8Printable(subscriber));
        }
    }
}

QString FolderCloudDatabase::inboxPath() const
{
    return inboxFile(m_folder, m_options.subscriber);
}

// Hands out the waiting notifications in the order they were appended and empties the inbox. An
// empty list can also mean that the lock or the file was not to be had; the lines then stay for
// the next call.
QList<CloudNotification> FolderCloudDatabase::takeInbox()
{
    QList<CloudNotification> out;
    if (!isValidName(m_options.subscriber))
        return out;
    auto lock = lockFile(lockPath(QStringLiteral("inbox-") + m_options.subscriber));
    if (!lock)
        return out;
    QFile inbox(inboxPath());
    if (!inbox.exists() || !inbox.open(QIODevice::ReadWrite))
        return out;
    const QByteArray bytes = inbox.read(maxInboxBytes);
    // Emptied while the lock is held, so a notification is not handed out twice and no writer can
    // add a line between reading and truncating.
    inbox.resize(0);
    for (const QByteArray &line : bytes.split('\n')) {
        // The newline that ends the last entry leaves an empty piece: "a\nb\n" splits into a, b
        // and nothing.
        if (line.trimmed().isEmpty())
            continue;
        const auto document = QJsonDocument::fromJson(line);
        // A line that is not valid JSON gives an empty object, which lacks the query marker and is
        // dropped here without affecting the others.
        if (auto notification = CloudNotification::fromPayload(document.object()))
            out.append(std::move(*notification));
    }
    return out;
}

// Covers the two kinds of folder that receive whole JSON files, the database folder and each
// subscriber's subscription folder. Inboxes are appended to in place and need no pass. Returns the
// total removed.
int FolderCloudDatabase::removeStrayTemporaries() const
{
    int removed = files::removeStrayTemporaries(m_folder + QStringLiteral("/*") + extension);
    const QString subscriptions = m_folder + QStringLiteral("/subscriptions");
    for (const QString &subscriber : QDir(subscriptions).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        removed += files::removeStrayTemporaries(subscriptions + u'/' + subscriber + u'/' + u'*' + extension);
    return removed;
}

QStringList FolderCloudDatabase::names() const
{
    QStringList out;
    const auto files = QDir(m_folder).entryList({u'*' + extension}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        // The filter guarantees the extension, so abc.json loses its last five characters and
        // becomes abc. Files whose remaining name is not valid are left out, as a fetch would
        // refuse them.
        const QString name = file.chopped(extension.size());
        if (isValidName(name))
            out.append(name);
    }
    return out;
}

// This and the methods below await nothing: the file work, including any wait for a lock, runs in
// one go on the thread that executes the coroutine. Taking the arguments by value keeps them alive
// in the coroutine's own frame.
QCoro::Task<CloudResult<CloudRecord>> FolderCloudDatabase::fetch(QString name)
{
    co_return fetchNow(name);
}

QCoro::Task<CloudResult<CloudRecord>> FolderCloudDatabase::save(CloudRecord record)
{
    co_return saveNow(std::move(record));
}

QCoro::Task<CloudResult<Ok>> FolderCloudDatabase::remove(QString name)
{
    co_return removeNow(name);
}

QCoro::Task<CloudResult<CloudAccountStatus>> FolderCloudDatabase::accountStatus()
{
    // Being signed out is a successful answer here, not an error, so this works when the record
    // methods refuse.
    co_return accountStatusNow();
}

QCoro::Task<CloudResult<Ok>> FolderCloudDatabase::modifySubscriptions(QList<CloudSubscription> save, QStringList remove)
{
    co_return modifySubscriptionsNow(save, remove);
}

} // namespace kestrel
