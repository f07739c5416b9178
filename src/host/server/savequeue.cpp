#include "host/server/savequeue.h"

#include <QCoreApplication>
#include <QTimer>

namespace kestrel {

SaveQueue &SaveQueue::shared()
{
    static SaveQueue queue;
    return queue;
}

SaveQueue::Turn::~Turn()
{
    if (m_queue)
        m_queue->release(m_key);
}

bool SaveQueue::Enter::await_ready()
{
    if (queue->m_waiting.contains(key))
        return false;
    queue->m_waiting.insert(key, {});
    return true;
}

void SaveQueue::Enter::await_suspend(std::coroutine_handle<> waiting)
{
    queue->m_waiting[key].push_back(waiting);
}

void SaveQueue::release(const QString &key)
{
    const auto it = m_waiting.find(key);
    if (it == m_waiting.end())
        return;
    if (it->empty()) {
        m_waiting.erase(it);
        return;
    }
    // The turn passes straight to the next save, resumed from the event loop rather than
    // inside the one that ends.
    const std::coroutine_handle<> next = it->front();
    it->pop_front();
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

qsizetype SaveQueue::waitingCount() const
{
    qsizetype count = 0;
    for (const auto &waiting : m_waiting)
        count += qsizetype(waiting.size());
    return count;
}

} // namespace kestrel
