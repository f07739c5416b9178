#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>

namespace kestrel {

// Why the keychain refused: a status code (an errno value for the file store) and the
// system's own words for it.
struct KeychainError {
    int status = 0;
    QString reason;

    bool operator==(const KeychainError &) const = default;
};

// Secret items addressed by (service, account), each a few raw bytes. Reads tell "no
// such item" (nothing) apart from "an item is there but cannot be read" (an error):
// callers must never mistake the second for the first and overwrite a key with a new one.
class Keychain {
public:
    virtual ~Keychain() = default;

    virtual Result<std::optional<QByteArray>, KeychainError> read(const QString &service,
                                                                  const QString &account) = 0;
    // Replaces any item stored under the same name.
    virtual Status<KeychainError> write(const QString &service, const QString &account,
                                        const QByteArray &data) = 0;
    // An item that is already gone is not an error.
    virtual Status<KeychainError> remove(const QString &service, const QString &account) = 0;
    // Removes what interrupted writes left beside the items; returns how many. A store that
    // leaves nothing behind has nothing to remove.
    virtual int removeStrayTemporaries() const { return 0; }

    // The file store under $XDG_DATA_HOME/kestrel/keychain, made on first use.
    static Keychain &shared();
};

// Each item is the file <root>/<service>/<account>, mode 0600, in folders of mode 0700,
// replaced atomically on every write. Service and account names are single path
// components: a name that is empty, ".", "..", holds "/" or NUL, or is too long is refused.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(QString root);

    // The largest item accepted; keys are a few dozen bytes, so anything near this is damage.
    static constexpr qint64 maxItemSize = 64 * 1024;

    const QString &root() const { return m_root; }
    // Where an item lives, or an error for a name that would leave its folder.
    Result<QString, KeychainError> itemPath(const QString &service, const QString &account) const;

    Result<std::optional<QByteArray>, KeychainError> read(const QString &service, const QString &account) override;
    Status<KeychainError> write(const QString &service, const QString &account, const QByteArray &data) override;
    Status<KeychainError> remove(const QString &service, const QString &account) override;

    int removeStrayTemporaries() const override;

private:

    QString m_root;
};

// An in-memory keychain for tests; a failure can be planted on one item to play a
// keychain that refuses it.
class MemoryKeychain final : public Keychain {
public:
    Result<std::optional<QByteArray>, KeychainError> read(const QString &service, const QString &account) override;
    Status<KeychainError> write(const QString &service, const QString &account, const QByteArray &data) override;
    Status<KeychainError> remove(const QString &service, const QString &account) override;

    // Every later read, write and remove of the item fails with this error until cleared.
    void setFailure(const QString &service, const QString &account, std::optional<KeychainError> failure);
    qsizetype size() const;

private:
    using Name = std::pair<QString, QString>;
    mutable std::mutex m_mutex;
    QHash<Name, QByteArray> m_items;
    QHash<Name, KeychainError> m_failures;
};

} // namespace kestrel
