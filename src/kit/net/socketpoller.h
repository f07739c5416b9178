#pragma once

#include <QObject>

#include <cstdint>
#include <unordered_map>

class QSocketNotifier;

namespace kestrel {

// Many sockets watched through one epoll set, edge-triggered, that the event loop sees as a
// single descriptor. Qt's event loop polls every socket it has a notifier for on every pass:
// with thousands of links waiting that is most of what the loop does, whatever they send. Here
// a pass costs the one descriptor, and a socket costs something only when it has news.
// One per thread; the thread that made it serves it.
class SocketPoller final : public QObject {
    Q_OBJECT
public:
    class Watcher {
    public:
        // The socket's news as epoll gives it (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
        // Edge-triggered: read and write until the system says it would block.
        virtual void socketReady(std::uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    // Events handed on per wake-up; the rest wait for the next turn of the event loop, so one
    // busy wake-up never holds up the loop's other work for long.
    static constexpr int batch = 256;

    explicit SocketPoller(QObject *parent = nullptr);
    ~SocketPoller() override;

    bool valid() const { return m_epoll >= 0; }
    // Starts watching `fd` for reading (and for writing once wantWrite() asks); the watcher gets
    // what is already pending at once. The id names the watch; 0 when it failed.
    std::uint64_t watch(int fd, Watcher *watcher);
    // Asks for EPOLLOUT too, for a socket whose writes would block.
    void wantWrite(std::uint64_t id, int fd);
    // Stops the watch; news already taken for it is dropped. Closing the descriptor takes it
    // out of the epoll set.
    void unwatch(std::uint64_t id);
    qsizetype watched() const { return qsizetype(m_watchers.size()); }

private:
    void serve();

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::unordered_map<std::uint64_t, Watcher *> m_watchers;
    std::uint64_t m_next = 1;
};

} // namespace kestrel
