#pragma once

#include <QHash>
#include <QString>

#include <coroutine>
#include <deque>

namespace kestrel {

// Saves of one file, from every link, take turns here on the main thread before any of them
// reaches the background pool: a burst of saves to one file waits as suspended requests, never
// as pool threads parked on a lock while listings and git wait behind them. A file is named by
// its project and its path as the request spells them; two spellings of one file still take
// turns in the save itself.
class SaveQueue {
public:
    // The turn, held while it lives; the next waiting save resumes once it goes.
    class Turn {
    public:
        Turn(SaveQueue *queue, QString key) : m_queue(queue), m_key(std::move(key)) {}
        Turn(Turn &&other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)), m_key(std::move(other.m_key)) {}
        Turn &operator=(Turn &&) = delete;
        ~Turn();

    private:
        SaveQueue *m_queue;
        QString m_key;
    };

    struct Enter {
        SaveQueue *queue;
        QString key;
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiting);
        Turn await_resume() { return Turn(queue, key); }
    };

    static SaveQueue &shared();

    // `co_await queue.enter(key)` resumes with the file's turn.
    Enter enter(const QString &key) { return Enter{this, key}; }
    qsizetype waitingCount() const;

private:
    void release(const QString &key);

    QHash<QString, std::deque<std::coroutine_handle<>>> m_waiting; // present while a turn is held
};

} // namespace kestrel
