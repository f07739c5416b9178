#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kestrel {

// Serialises the read-modify-write of one session's permission rules. OpenCode only
// replaces the whole list, so two writers that overlap would each write a list built from
// the same old read, and one change would be lost. Bound to the main thread.
class SessionRuleLocks : public QObject {
    Q_OBJECT
public:
    // Held while it lives; moving hands the hold on.
    class Guard {
    public:
        Guard() = default;
        Guard(SessionRuleLocks *locks, QString key) : m_locks(locks), m_key(std::move(key)) {}
        Guard(Guard &&other) noexcept : m_locks(std::exchange(other.m_locks, nullptr)), m_key(std::move(other.m_key)) {}
        Guard &operator=(Guard &&other) noexcept;
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }

    private:
        void release();
        QPointer<SessionRuleLocks> m_locks;
        QString m_key;
    };

    explicit SessionRuleLocks(QObject *parent = nullptr) : QObject(parent) {}

    // The process-wide instance, owned by the application object.
    static SessionRuleLocks &shared();

    // Waits until no one else holds `key`, then holds it.
    QCoro::Task<Guard> acquire(QString key);
    bool isHeld(const QString &key) const { return m_held.contains(key); }
    // How many holds have ended, of any key: rules read while this stays the same are still
    // the rules, as far as this process's writers go.
    quint64 holdsEnded() const { return m_holdsEnded; }

    // The key of one session on one server.
    static QString key(int port, const QString &sessionId);

Q_SIGNALS:
    void released();

private:
    void release(const QString &key);
    QSet<QString> m_held;
    quint64 m_holdsEnded = 0;
};

} // namespace kestrel
