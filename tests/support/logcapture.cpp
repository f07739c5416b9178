/*
 * Gathers Qt log messages into one process-wide list. The message handler is a plain function with
 * no object to carry state, and it runs on whichever thread logs, so the list sits at file level
 * behind a mutex.
 */
#include "support/logcapture.h"

#include <QMutex>

namespace kestrel::test {
namespace {

QMutex s_mutex;
QList<LogCapture::Line> s_lines;
QtMessageHandler s_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&s_mutex);
    s_lines.append({type, QString::fromUtf8(context.category ? context.category : "default"), message});
}

} // namespace

LogCapture::LogCapture()
{
    // Lines left by an earlier capture go before the handler is installed.
    clear();
    s_previous = qInstallMessageHandler(collect);
}

LogCapture::~LogCapture() { qInstallMessageHandler(s_previous); }

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&s_mutex);
    return s_lines;
}

QStringList LogCapture::messages(const QString &category) const
{
    // Filters a copy from lines(), so the lock is not held meanwhile.
    QStringList out;
    for (const Line &line : lines()) {
        if (line.category == category)
            out.append(line.message);
    }
    return out;
}

bool LogCapture::contains(const QString &text) const
{
    for (const Line &line : lines()) {
        if (line.message.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&s_mutex);
    s_lines.clear();
}

} // namespace kestrel::test
