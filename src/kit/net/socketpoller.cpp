#include "kit/net/socketpoller.h"

#include "kit/core/log.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel {

namespace {

constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

} // namespace

SocketPoller::SocketPoller(QObject *parent) : QObject(parent), m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0) {
        qCCritical(lcServer, "epoll_create1 failed: %s", std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketPoller::serve);
}

SocketPoller::~SocketPoller()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
}

std::uint64_t SocketPoller::watch(int fd, Watcher *watcher)
{
    if (m_epoll < 0 || fd < 0)
        return 0;
    const std::uint64_t id = m_next++;
    epoll_event event{};
    event.events = readEvents;
    event.data.u64 = id;
    // A descriptor number closed while a child process still held it stays in the set until
    // the child lets go: it is watched anew under this id.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0
        && (errno != EEXIST || ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0))
        return 0;
    m_watchers.emplace(id, watcher);
    return id;
}

void SocketPoller::wantWrite(std::uint64_t id, int fd)
{
    epoll_event event{};
    event.events = readEvents | EPOLLOUT;
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
}

void SocketPoller::unwatch(std::uint64_t id) { m_watchers.erase(id); }

void SocketPoller::serve()
{
    epoll_event events[batch];
    const int ready = ::epoll_wait(m_epoll, events, batch, 0);
    for (int i = 0; i < ready; ++i) {
        // A watcher may end its own watch, or another's, while it is served: each is looked up
        // afresh, and one gone is skipped.
        const auto found = m_watchers.find(events[i].data.u64);
        if (found != m_watchers.end())
            found->second->socketReady(events[i].events);
    }
}

} // namespace kestrel
