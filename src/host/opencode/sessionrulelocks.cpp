/*
 * Hands out one hold per key: acquire waits until the key is free and returns a Guard, and the
 * Guard's end frees the key and signals the waiters. Waiters form no queue; each checks the held
 * set again when it resumes, and the first to find its key free takes it.
 */
#include "host/opencode/sessionrulelocks.h"

#include <QCoreApplication>

#include "kit/core/awaitsignal.h"

namespace kestrel {

SessionRuleLocks::Guard &SessionRuleLocks::Guard::operator=(Guard &&other) noexcept
{
    if (this != &other) {
        // The old hold ends first, or its key would stay held.
        release();
        m_locks = std::exchange(other.m_locks, nullptr);
        m_key = std::move(other.m_key);
    }
    return *this;
}

void SessionRuleLocks::Guard::release()
{
    if (m_locks)
        m_locks->release(m_key);
    m_locks = nullptr;
}

SessionRuleLocks &SessionRuleLocks::shared()
{
    static QPointer<SessionRuleLocks> instance;
    if (!instance)
        instance = new SessionRuleLocks(QCoreApplication::instance());
    return *instance;
}

QString SessionRuleLocks::key(int port, const QString &sessionId) { return QString::number(port) + u'/' + sessionId; }

QCoro::Task<SessionRuleLocks::Guard> SessionRuleLocks::acquire(QString key)
{
    QPointer<SessionRuleLocks> self(this);
    while (self && self->m_held.contains(key))
        co_await awaitSignal(self.data(), &SessionRuleLocks::released);
    // The locks went away during the wait; this Guard holds nothing.
    if (!self)
        co_return Guard();
    self->m_held.insert(key);
    co_return Guard(self.data(), std::move(key));
}

void SessionRuleLocks::release(const QString &key)
{
    m_held.remove(key);
    ++m_holdsEnded;
    // Waiters resume from the event loop, not inside the releasing coroutine's unwinding.
    QMetaObject::invokeMethod(this, &SessionRuleLocks::released, Qt::QueuedConnection);
}

} // namespace kestrel
