#include "kit/core/background.h"

#include <algorithm>

namespace kestrel {

QThreadPool &backgroundPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // Enough for a few requests at once without letting a burst of them fork a git each.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 2, 8));
        p->setObjectName(QStringLiteral("kestrel.background"));
        return p;
    }();
    return *pool;
}

void finishBackgroundWork(std::chrono::milliseconds grace)
{
    backgroundPool().clear();
    backgroundPool().waitForDone(int(grace.count()));
}

} // namespace kestrel
