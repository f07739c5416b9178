#include "host/opencode/opencodeprocess.h"

#include "host/opencode/opencodelocator.h"
#include "kit/core/descriptorlimit.h"
#include "kit/core/gitenvironment.h"
#include "kit/core/log.h"
#include "kit/core/ownedsleep.h"
#include "kit/core/paths.h"
#include "kit/core/processgroup.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/core/timers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrel {

using namespace std::chrono_literals;

namespace {

// A line longer than this is handled as it stands rather than buffered further.
constexpr qsizetype maxOutputLine = 64 * 1024;

} // namespace

// --- state ----------------------------------------------------------------------------------

QString OpenCodeProcess::State::text() const
{
    switch (kind) {
    case Kind::running:
        return QStringLiteral("OpenCode ") + version + QStringLiteral(" · port ") + QString::number(port);
    case Kind::failed:
        return message;
    case Kind::stopped:
        return QStringLiteral("OpenCode stopped");
    case Kind::starting:
        return QStringLiteral("Starting OpenCode…");
    }
    return {};
}

bool OpenCodeProcess::State::operator==(const State &other) const
{
    if (kind != other.kind)
        return false;
    if (kind == Kind::running)
        return port == other.port && version == other.version;
    if (kind == Kind::failed)
        return message == other.message;
    return true;
}

// --- construction ---------------------------------------------------------------------------

OpenCodeProcess::OpenCodeProcess(QObject *parent) : OpenCodeProcess(Environment{}, parent) {}

OpenCodeProcess::OpenCodeProcess(Environment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment)), m_pidFile(m_env.pidFile.isEmpty()
                                                                     ? paths::xdgDataHome() + QStringLiteral("/kestrel/opencode.pid")
                                                                     : m_env.pidFile),
      m_password(newPassword())
{
    if (!m_env.timers)
        m_env.timers = &Timers::system();
    if (!m_env.settings)
        m_env.settings = &Settings::shared();
    if (!m_env.path)
        m_env.path = qEnvironmentVariable("PATH");
    if (!m_env.searchList) {
        // After the PATH, as scripts/run.sh has it: the release it installed into the checkout.
        m_env.searchList = OpenCodeLocator::defaultSearchList(QDir::homePath());
        if (QCoreApplication::instance()) {
            if (const auto installed = OpenCodeLocator::inCheckout(QCoreApplication::applicationDirPath()))
                m_env.searchList->prepend(*installed);
        }
    }
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &OpenCodeProcess::willTerminate);
    connect(m_env.settings, &Settings::changed, this, [this](const QString &key) {
        if (key == binaryKey)
            binarySettingChanged();
    });
}

OpenCodeProcess::~OpenCodeProcess()
{
    willTerminate();
    // Children already stopped but not yet gone: no child outlives its supervisor object.
    for (QProcess *process : findChildren<QProcess *>()) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            ProcessGroup::signal(process->processId(), SIGKILL);
            process->waitForFinished(1000);
        }
    }
}

void OpenCodeProcess::setState(State state, const std::optional<QString> &logged)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    // Every request answers with this text from now on; the log says why once.
    if (m_state.kind == State::Kind::failed)
        qCCritical(lcOpenCode, "OpenCode can't run: %s", qUtf8Printable(logged.value_or(m_state.message)));
    Q_EMIT stateChanged(m_state);
}

qint64 OpenCodeProcess::childPid() const { return m_process ? m_process->processId() : 0; }

std::optional<OpenCodeAdapter> OpenCodeProcess::adapter() const
{
    if (m_state.kind != State::Kind::running)
        return std::nullopt;
    return OpenCodeAdapter(m_state.port, m_api, m_password);
}

QString OpenCodeProcess::newPassword()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// --- locating -------------------------------------------------------------------------------

void OpenCodeProcess::lookUpInLoginShell(quint64 ticket)
{
    // A login shell reads the user's profile, which may take a while: off the main thread, with
    // a time limit, and only an answer naming an executable file counts.
    const QString shell = m_env.loginShell.value_or(OpenCodeLocator::userLoginShell());
    const auto timeout = m_env.loginShellTimeout;
    auto answer = std::make_shared<std::optional<QString>>();
    QThread *worker = QThread::create(
        [shell, timeout, answer] { *answer = OpenCodeLocator::askLoginShell(shell, timeout); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QThread::finished, this, [this, ticket, answer] {
        if (ticket != m_launchTicket)
            return;
        if (!*answer) {
            const QString configured = configuredBinary();
            // The settings' own line has said what is wrong with the setting: the log does not
            // say it again, only what it leaves.
            std::optional<QString> logged;
            if (!configured.isEmpty())
                logged = QStringLiteral("it wasn't found anywhere but in the OpenCodeBinary setting, refused as the "
                                        "settings line says. Correct the setting, or install OpenCode with: npm "
                                        "install -g opencode-ai");
            setState(State::failed(notFoundText(configured, m_env.settings->filePath())), logged);
            return;
        }
        start(**answer);
    });
    worker->start();
}

// --- launching ------------------------------------------------------------------------------

QString OpenCodeProcess::configuredBinary() const
{
    return OpenCodeLocator::expandHome(m_env.settings->string(QString(binaryKey)).value_or(QString()), QDir::homePath());
}

QString OpenCodeProcess::whyNotRunnable(const QString &configured)
{
    static const SettingsSchema::Key *const key = SettingsSchema::find(QString(binaryKey));
    return key ? SettingsSchema::problem(*key, configured).value_or(QStringLiteral("could not be started"))
               : QStringLiteral("is not an executable file");
}

QString OpenCodeProcess::notFoundText(const QString &configured, const QString &settingsFile)
{
    if (configured.isEmpty())
        return QStringLiteral("OpenCode isn't installed. Install it with: npm install -g opencode-ai");
    return configured + QStringLiteral(" (the OpenCodeBinary setting in ") + settingsFile + QStringLiteral(") ") +
           whyNotRunnable(configured) +
           QStringLiteral(", and OpenCode wasn't found anywhere else. Correct the setting, or install OpenCode with: "
                          "npm install -g opencode-ai");
}

void OpenCodeProcess::launch()
{
    const quint64 ticket = ++m_launchTicket;
    const QString configured = configuredBinary();
    if (const auto path = OpenCodeLocator::locate(configured, *m_env.path, *m_env.searchList, QDir::homePath())) {
        // Why the setting is refused the settings' own line says; this one says what is used.
        if (!configured.isEmpty() && *path != configured)
            qCWarning(lcOpenCode, "OpenCodeBinary is not used, as the settings line says: OpenCode runs from %s",
                      qUtf8Printable(*path));
        start(*path);
        return;
    }
    lookUpInLoginShell(ticket);
}

void OpenCodeProcess::binarySettingChanged()
{
    // A failed OpenCode waits for the person: correcting the setting is their answer. A running
    // one keeps serving until the next restart takes the new one.
    if (m_state.kind == State::Kind::failed) {
        qCInfo(lcOpenCode, "OpenCodeBinary changed: trying again");
        restart();
    } else if (m_state.kind == State::Kind::running) {
        qCInfo(lcOpenCode, "OpenCodeBinary changed: used from the next restart of OpenCode");
    }
}

void OpenCodeProcess::restart()
{
    stop();
    m_restartAttempts = 0;
    launch();
}

QString OpenCodeProcess::childPath(const QString &inherited, const QString &home)
{
    QString path = QStringLiteral("/usr/local/bin:/usr/bin:/bin:") + home + QStringLiteral("/.local/bin");
    // An empty entry would mean the current folder.
    const QStringList entries = inherited.split(u':', Qt::SkipEmptyParts);
    if (!entries.isEmpty())
        path += u':' + entries.join(u':');
    return path;
}

void OpenCodeProcess::start(const QString &executable)
{
    // Callers stop first; a child still here would otherwise run on unsupervised.
    if (QProcess *previous = m_process) {
        m_process = nullptr;
        retire(previous, m_mark);
    }
    setState(State::starting());
    m_stopping = false;
    const quint64 generation = ++m_generation;
    m_output.clear();
    m_outputReader = {};

    auto *process = new QProcess(this);
    process->setProgram(executable);
    process->setArguments(OpenCodePidFile::serveArguments());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());

    // Kestrel's own GIT_DIR or GIT_WORK_TREE would send the agent's git to another repository
    // than the project's, whichever folder a prompt names.
    QProcessEnvironment environment =
        GitEnvironment::withoutRepositoryVariables(QProcessEnvironment::systemEnvironment());
    environment.insert(QStringLiteral("PATH"),
                       childPath(environment.value(QStringLiteral("PATH")), QDir::homePath()));
    m_password = newPassword();
    // OpenCode reads its password from OPENCODE_SERVER_PASSWORD only; without it the server
    // answers every local process. The user name must be the one we send.
    environment.insert(QStringLiteral("OPENCODE_PASSWORD"), m_password);
    environment.insert(QStringLiteral("OPENCODE_SERVER_PASSWORD"), m_password);
    environment.insert(QStringLiteral("OPENCODE_SERVER_USERNAME"), QStringLiteral("opencode"));
    // Inherited by all it starts: what a later start may end is what carries this.
    const QByteArray mark = m_mark = OpenCodePidFile::newMark();
    environment.insert(OpenCodePidFile::markVariable, QString::fromLatin1(mark));
    process->setProcessEnvironment(environment);
    // A group of its own, so that quitting ends OpenCode's own children too; and should this
    // process die without its quit handler, the server goes with it. A parent already gone
    // before the request was made sends no signal: the child then ends itself. The descriptor
    // limit Kestrel raised for its links is not OpenCode's to inherit.
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        restoreDescriptorLimitInChild();
    });

    connect(process, &QProcess::readyReadStandardOutput, this, [this, generation] { readOutput(generation); });
    connect(process, &QProcess::finished, this, [this, generation] { exited(generation); });
    connect(process, &QProcess::errorOccurred, this, [this, generation, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            failedToStart(generation, process->errorString());
    });

    m_process = process;
    process->start();
    if (m_generation != generation || !m_process)
        return; // failed at once and already handled
    m_pidFile.write(process->processId(), mark);
    qCInfo(lcOpenCode, "launched %s", qUtf8Printable(executable));

    m_env.timers->after(m_env.startupDeadline, this, [this, generation] { startupDeadline(generation); });
}

void OpenCodeProcess::failedToStart(quint64 generation, const QString &error)
{
    if (generation != m_generation || !m_process)
        return;
    // QProcess sends no finished() after a failed start, so this is the child's only end.
    QProcess *process = m_process;
    m_process = nullptr;
    process->disconnect(this);
    process->deleteLater();
    setState(State::failed(QStringLiteral("Couldn't start OpenCode: ") + error));
}

// --- output ---------------------------------------------------------------------------------

std::optional<int> OpenCodeProcess::listeningPort(const QString &text)
{
    static const QRegularExpression listening(QStringLiteral("listening on https?://\\S+:\\d+"));
    const QRegularExpressionMatch match = listening.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QStringList pieces = match.captured().split(u':', Qt::SkipEmptyParts);
    bool ok = false;
    const int port = pieces.isEmpty() ? 0 : pieces.last().toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : 0;
}

void OpenCodeProcess::readOutput(quint64 generation)
{
    if (generation != m_generation || !m_process)
        return;
    m_output += m_process->readAllStandardOutput();
    // Whole lines only: a chunk may end inside the listening line or inside a character.
    qsizetype start = 0;
    for (qsizetype end; (end = m_output.indexOf('\n', start)) >= 0; start = end + 1)
        handleLine(generation, m_output.mid(start, end - start));
    m_output.remove(0, start);
    if (m_output.size() > maxOutputLine)
        handleLine(generation, std::exchange(m_output, {}));
}

void OpenCodeProcess::handleLine(quint64 generation, const QByteArray &line)
{
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    // A broken opencode.json is printed whole, the tool server's token with it: never logged.
    if (const auto shown = m_outputReader.read(text))
        qCDebug(lcOpenCode, "opencode: %s", qUtf8Printable(*shown));
    if (m_announced == generation)
        return;
    if (const auto port = listeningPort(text))
        announced(generation, *port);
}

void OpenCodeProcess::announced(quint64 generation, int port)
{
    m_announced = generation;
    // Probe until the server answers, with growing pauses: 0.25 s, 0.5 s, … 5 s.
    [](QPointer<OpenCodeProcess> self, quint64 generation, int port) -> QCoro::Task<> {
        for (int attempt = 0; attempt < maxProbes; ++attempt) {
            if (!self || self->m_generation != generation)
                co_return;
            const auto detected = co_await OpenCodeAdapter::detect(port, self->m_password);
            if (!self || self->m_generation != generation)
                co_return;
            if (detected) {
                self->m_api = detected->api;
                self->m_restartAttempts = 0;
                self->setState(State::running(port, detected->version));
                qCInfo(lcOpenCode, "opencode %s (%s API) on port %d", qUtf8Printable(detected->version),
                       qUtf8Printable(OpenCodeAdapter::rawValue(detected->api)), port);
                co_return;
            }
            Timers *timers = self->m_env.timers;
            co_await ownedSleep(*timers, self, std::chrono::milliseconds(250) * (attempt + 1));
        }
        if (!self || self->m_generation != generation)
            co_return;
        self->setState(State::failed(QStringLiteral("OpenCode started but never became healthy.")));
        // Its exit then goes down the restart path like any other.
        if (self->m_process)
            self->m_process->terminate();
    }(this, generation, port);
}

void OpenCodeProcess::startupDeadline(quint64 generation)
{
    if (generation != m_generation || m_announced == generation || m_state.kind != State::Kind::starting
        || !m_process || m_process->state() == QProcess::NotRunning)
        return;
    qCCritical(lcOpenCode, "opencode printed no listening address within %.1f seconds; stopping it",
               double(m_env.startupDeadline.count()) / 1000.0);
    stop();
    setState(State::failed(QStringLiteral("OpenCode didn't finish starting. Run \"opencode serve\" in Terminal to see why.")));
}

// --- ends -----------------------------------------------------------------------------------

void OpenCodeProcess::exited(quint64 generation)
{
    if (generation != m_generation)
        return;
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    if (m_stopping)
        return;
    // What it started in a session of its own outlives its group; the next launch's pid file
    // would no longer name it.
    OpenCodePidFile::signalMarked(m_mark, SIGTERM);
    ++m_restartAttempts;
    // Its own account of a file it cannot read says more than that it keeps ending.
    const std::optional<QString> unreadable = m_outputReader.summary();
    if (unreadable)
        qCCritical(lcOpenCode, "%s", qUtf8Printable(*unreadable));
    if (m_restartAttempts > maxRestarts) {
        setState(State::failed(unreadable.value_or(QStringLiteral("OpenCode keeps crashing — check its logs."))));
        return;
    }
    const auto delay = std::chrono::seconds(2) * m_restartAttempts;
    qCCritical(lcOpenCode, "opencode exited; restarting in %llds (attempt %d)", qlonglong(delay.count()),
               m_restartAttempts);
    setState(State::starting());
    m_env.timers->after(delay, this, [this, generation] {
        if (!m_stopping && m_generation == generation)
            launch();
    });
}

void OpenCodeProcess::retire(QProcess *process, const QByteArray &mark)
{
    process->disconnect(this);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        OpenCodePidFile::signalMarked(mark, SIGKILL);
        return;
    }
    const qint64 pid = process->processId();
    ProcessGroup::signal(pid, SIGTERM);
    OpenCodePidFile::signalMarked(mark, SIGTERM);
    // The grace covers the group and what left it: it ends when OpenCode has gone and nothing
    // it started is left, and a helper that outlives OpenCode is killed with the rest when it
    // runs out.
    auto *grace = new QObject(this);
    connect(process, &QProcess::finished, grace, [grace, pid, mark] {
        if (!ProcessGroup::lives(pid) && !OpenCodePidFile::anyMarked(mark))
            grace->deleteLater();
    });
    m_env.timers->after(m_env.stopGrace, grace, [grace, pid, mark] {
        ProcessGroup::signal(pid, SIGKILL);
        OpenCodePidFile::signalMarked(mark, SIGKILL);
        grace->deleteLater();
    });
}

void OpenCodeProcess::stop()
{
    m_stopping = true;
    ++m_launchTicket;
    // Every callback of the stopped launch (probes, deadline, exit) now sees a newer generation.
    ++m_generation;
    if (QProcess *process = m_process) {
        m_process = nullptr;
        retire(process, m_mark);
    }
    m_pidFile.remove();
    setState(State::stopped());
}

void OpenCodeProcess::willTerminate()
{
    m_stopping = true;
    ++m_launchTicket;
    QProcess *process = m_process;
    m_process = nullptr;
    if (!process || process->state() == QProcess::NotRunning) {
        if (process) {
            process->disconnect(this);
            process->deleteLater();
        }
        m_pidFile.remove();
        return;
    }
    process->disconnect(this);
    const qint64 pid = process->processId();
    ProcessGroup::signal(pid, SIGTERM);
    OpenCodePidFile::signalMarked(m_mark, SIGTERM);
    // The quit wait is for the whole group and what left it: OpenCode and whatever it started
    // get it to end on their own, and what is left after it is killed.
    QDeadlineTimer deadline(m_env.quitWait);
    process->waitForFinished(int(deadline.remainingTime()));
    while ((ProcessGroup::lives(pid) || OpenCodePidFile::anyMarked(m_mark)) && !deadline.hasExpired())
        QThread::msleep(10);
    ProcessGroup::signal(pid, SIGKILL);
    OpenCodePidFile::signalMarked(m_mark, SIGKILL);
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(1000);
    if (process->state() != QProcess::NotRunning) {
        qCCritical(lcOpenCode, "opencode serve (pid %lld) outlived quit; next launch reaps it", qlonglong(pid));
    } else {
        m_pidFile.remove();
    }
    process->deleteLater();
}

// --- orphans -------------------------------------------------------------------------------

void OpenCodeProcess::reapOrphan() { m_pidFile.reapOrphan(); }

} // namespace kestrel
