#include "desktop/conversation/scrollfollow.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

int ScrollFollow::position(double now) const
{
    return std::clamp(int(std::lround(m_position.value(now))), 0, m_end);
}

void ScrollFollow::endMoved(int end, double now)
{
    m_end = std::max(0, end);
    if (!m_following) {
        m_position.jump(std::min(m_position.value(now), double(m_end)));
        return;
    }
    // Growth keeps a running glide's timing: a stream of it would otherwise restart the glide
    // at every update and keep it (and its frames) going for as long as the stream lasts.
    if (m_position.running(now))
        m_position.retarget(m_end);
    else
        m_position.jump(m_end);
}

void ScrollFollow::toEnd(int end, double now, Move move)
{
    m_end = std::max(0, end);
    m_following = true;
    if (move == Move::jump)
        m_position.jump(m_end);
    else
        m_position.setTarget(m_end, now);
}

void ScrollFollow::readerMoved(int position, int end)
{
    m_end = std::max(0, end);
    m_position.jump(std::clamp(position, 0, m_end));
    m_following = position >= m_end - slack;
}

} // namespace kestrel
