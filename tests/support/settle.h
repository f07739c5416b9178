#pragma once

#include <QCoreApplication>

namespace kestrel::test {

// Runs queued work until nothing more is posted (woken coroutines resume from the event loop).
inline void settle()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace kestrel::test
