/*
 * Queues pieces of code, has highlight.js mark them up in a web page and answers through futures.
 * markup() adds a job and starts load() if no page is usable; load() brings the library in
 * asynchronously, and pump() then runs the front job, whose callback delivers the result and pumps
 * again. m_state and m_running hold the queue back until the page is ready and idle. Jobs end
 * through finish(), with an empty result where there is no markup.
 */
#include "desktop/previews/highlightpage.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// The library's console talk (its end-of-life notice among it) is nobody's business here.
class QuietPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}
};

HighlightPage *s_shared = nullptr;

void endShared()
{
    delete s_shared;
    s_shared = nullptr;
}

} // namespace

HighlightPage *HighlightPage::shared()
{
    if (!s_shared) {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || QCoreApplication::closingDown())
            return nullptr;
        // Cheap to make: the library is not read, and no profile or page exists, until the first
        // markup().
        s_shared = new HighlightPage(u"/usr/share/javascript/highlight.js/highlight.min.js"_s);
    }
    return s_shared;
}

HighlightPage::HighlightPage(QString libraryPath, QObject *parent)
    : QObject(parent), m_libraryPath(std::move(libraryPath))
{
}

HighlightPage::~HighlightPage()
{
    for (Job &job : m_queue)
        finish(job, std::nullopt);
    if (m_running)
        finish(*m_running, std::nullopt);
    // The page goes before the profile it was made with.
    delete m_page;
    delete m_profile;
}

QFuture<std::optional<QString>> HighlightPage::markup(QString code, QString language, const QObject *owner)
{
    // `owned` is kept beside the pointer because a null QPointer cannot tell a job that never had
    // an owner from one whose owner is gone.
    Job job{std::move(code), std::move(language), owner != nullptr, const_cast<QObject *>(owner),
            std::make_shared<QPromise<std::optional<QString>>>()};
    job.promise->start();
    QFuture<std::optional<QString>> future = job.promise->future();
    // A newer job of the same view makes its waiting ones pointless.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // Only waiting jobs are looked at. If an owner has job 1 running and job 2 waiting when it
        // asks for job 3, job 2 ends empty while 1 still delivers.
        if (it->dropped() || (owner && it->owned && it->owner == owner)) {
            finish(*it, std::nullopt);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    m_queue.push_back(std::move(job));
    // The job is queued before this, so a load() that fails at once ends it too, and the future
    // returned is already finished.
    if (m_state == State::stopped || m_state == State::broken)
        load();
    pump();
    return future;
}

void HighlightPage::load()
{
    QFile file(m_libraryPath);
    if (!file.open(QIODevice::ReadOnly)) {
        fail();
        return;
    }
    const QString library = QString::fromUtf8(file.readAll());
    const bool first = !m_profile;
    delete m_page;
    m_page = nullptr;
    if (!m_profile) {
        // Off the record: the page keeps nothing on disk.
        m_profile = new QWebEngineProfile;
        m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    }
    m_page = new QuietPage(m_profile);
    // Once only, as later loads reuse the profile. An instance other than the shared one is left
    // to its owner.
    if (first && this == s_shared) {
        // Added after the web engine's own clean-up, so it runs before that one.
        qAddPostRoutine(&endShared);
    }
    m_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    m_page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    m_state = State::loading;
    QWebEnginePage *page = m_page;
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this, page] {
        if (page == m_page)
            fail();
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this, page, library](bool ok) {
        // A late signal, from a replaced page or after fail(), must not move the state on.
        if (page != m_page || m_state != State::loading)
            return;
        if (!ok) {
            fail();
            return;
        }
        // The library lives in a world of its own, apart from the page's (empty) scripts.
        page->runJavaScript(library + u"\n;typeof hljs === 'object' && typeof hljs.highlight === 'function'"_s,
                            QWebEngineScript::ApplicationWorld, [this, page](const QVariant &loaded) {
                                if (page != m_page || m_state != State::loading)
                                    return;
                                // The script's last expression is its answer: true only if the
                                // library defined hljs with a highlight function.
                                if (!loaded.toBool()) {
                                    fail();
                                    return;
                                }
                                m_state = State::ready;
                                pump();
                            });
    });
    // Comes last: the handlers are connected and the state is already loading, which the
    // loadFinished handler requires.
    m_page->setHtml(u"<!doctype html><title>highlight</title>"_s);
}

void HighlightPage::pump()
{
    if (m_state != State::ready || m_running)
        return;
    while (!m_queue.empty() && m_queue.front().dropped()) {
        finish(m_queue.front(), std::nullopt);
        m_queue.pop_front();
    }
    if (m_queue.empty())
        return;
    m_running = std::move(m_queue.front());
    m_queue.pop_front();
    // The text goes in as a JSON string, which is a JavaScript literal: it is never run.
    const QByteArray arguments =
        QJsonDocument(QJsonArray{m_running->language, m_running->code}).toJson(QJsonDocument::Compact);
    // For language cpp and code a"b the call ends in (["cpp","a\"b"]). An unknown language or an
    // exception gives null, which is no string and so becomes an empty result below.
    const QString script = u"(function (a) { try { if (!hljs.getLanguage(a[0])) return null;"
                           " return hljs.highlight(a[0], a[1], true).value; } catch (e) { return null; } })("_s +
                           QString::fromUtf8(arguments) + u')';
    QWebEnginePage *page = m_page;
    page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [this, page](const QVariant &result) {
        if (page != m_page || !m_running)
            return;
        // Taken out and reset before finish(), since a continuation on the future may run at once
        // and call markup(), whose pump() must find the page idle.
        Job job = std::move(*m_running);
        m_running.reset();
        ++m_jobsRun;
        finish(job, result.typeId() == QMetaType::QString && !job.dropped() ? std::optional(result.toString())
                                                                              : std::nullopt);
        pump();
    });
}

void HighlightPage::finish(Job &job, std::optional<QString> markup)
{
    // A value is added even when there is no markup, so a finished future has a result to read.
    job.promise->addResult(std::move(markup));
    job.promise->finish();
}

void HighlightPage::fail()
{
    m_state = State::broken;
    // What waits now would wait for a page that is not coming; the next job tries afresh.
    if (m_running) {
        finish(*m_running, std::nullopt);
        m_running.reset();
    }
    for (Job &job : m_queue)
        finish(job, std::nullopt);
    m_queue.clear();
}

} // namespace kestrel
