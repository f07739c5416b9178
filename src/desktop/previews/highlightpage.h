#pragma once

#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

class QWebEnginePage;
class QWebEngineProfile;

namespace kestrel {

// highlight.js run by V8 in a hidden web page: the same library the system ships, at a
// compiled script engine's speed, in the web engine's own process, so the main thread only
// hands the text over and takes the markup back. One job at a time, in order. Main thread only.
class HighlightPage : public QObject {
    Q_OBJECT
public:
    enum class State { stopped, loading, ready, broken };

    // The one page of the process; none when the application is no graphical one, since the web
    // engine needs one.
    static HighlightPage *shared();

    explicit HighlightPage(QString libraryPath, QObject *parent = nullptr);
    ~HighlightPage() override;

    // The library's markup for `code`; none for a language it does not know, when the page
    // cannot run, or when the job was dropped. A job with an `owner` is dropped unstarted when
    // a newer job of the same owner comes or the owner is gone, and its late result is dropped.
    QFuture<std::optional<QString>> markup(QString code, QString language, const QObject *owner = nullptr);

    State state() const { return m_state; }
    int jobsRun() const { return m_jobsRun; }

private:
    struct Job {
        QString code;
        QString language;
        bool owned = false;
        QPointer<QObject> owner;
        std::shared_ptr<QPromise<std::optional<QString>>> promise;
        bool dropped() const { return owned && !owner; }
    };

    void load();
    void pump();
    void finish(Job &job, std::optional<QString> markup);
    void fail();

    QString m_libraryPath;
    QWebEngineProfile *m_profile = nullptr;
    QWebEnginePage *m_page = nullptr;
    State m_state = State::stopped;
    std::deque<Job> m_queue;
    std::optional<Job> m_running;
    int m_jobsRun = 0;
};

} // namespace kestrel
