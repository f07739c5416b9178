#include "host/models/modelsourcestore.h"

#include <QCoreApplication>
#include <QPointer>

namespace kestrel {

ModelSourceStore &ModelSourceStore::shared()
{
    static QPointer<ModelSourceStore> instance;
    if (!instance)
        instance = new ModelSourceStore(QCoreApplication::instance());
    return *instance;
}

void ModelSourceStore::setRestartNeeded(bool needed)
{
    if (m_restartNeeded == needed)
        return;
    m_restartNeeded = needed;
    Q_EMIT restartNeededChanged(needed);
}

} // namespace kestrel
