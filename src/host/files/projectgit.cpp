#include "host/files/projectgit.h"

#include "host/files/gitstatuscache.h"
#include "host/files/projectroot.h"
#include "host/files/statusrefresher.h"
#include "kit/core/descriptorlimit.h"
#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/processgroup.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::ProjectGit {

namespace {

QProcessEnvironment gitEnvironment()
{
    // Inherited GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE and the like would point git at some
    // other repository than the project's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList keys = environment.keys();
    for (const QString &key : keys) {
        if (key.startsWith(u"GIT_"))
            environment.remove(key);
    }
    environment.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    return environment;
}

// What a git child exits with when it could not enter its namespace; git itself never does.
constexpr int enterFailed = 125;

} // namespace

bool RunGroups::add(qint64 group)
{
    const std::lock_guard lock(m_mutex);
    if (m_ended)
        return false;
    m_groups.insert(group);
    return true;
}

void RunGroups::remove(qint64 group)
{
    const std::lock_guard lock(m_mutex);
    m_groups.remove(group);
}

void RunGroups::endAll()
{
    const std::lock_guard lock(m_mutex);
    m_ended = true;
    for (const qint64 group : std::as_const(m_groups))
        ProcessGroup::signal(group, SIGKILL);
    m_groups.clear();
}

bool RunGroups::ended() const
{
    const std::lock_guard lock(m_mutex);
    return m_ended;
}

qsizetype RunGroups::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_groups.size();
}

Run::Run(const GitTool &git, const GitPlace &place, const QStringList &arguments,
         const std::optional<QByteArray> &input)
    : m_place(place), m_groups(git.runs), m_deadline(std::chrono::steady_clock::now() + git.timeout)
{
    if (m_groups && m_groups->ended())
        return;
    // Unpinned, a folder whose path leads elsewhere already is not run in at all.
    if (!m_place.stillInPlace()) {
        m_replaced = true;
        return;
    }
    m_process.setProgram(git.executable);
    // A repository's own fsmonitor hook is a program it names: never run it on a client's behalf.
    m_process.setArguments(QStringList{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"),
                                       QStringLiteral("-C"), m_place.directory()}
                           + arguments);
    QProcessEnvironment environment = gitEnvironment();
    m_place.addTo(environment);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // A group of its own: the filters and hooks git starts end with it. Then the namespace that
    // keeps git to its working copy; git never starts outside it.
    m_process.setChildProcessModifier([place = m_place] {
        ::setpgid(0, 0);
        restoreDescriptorLimitInChild();
        if (!place.enterInChild())
            ::_exit(enterFailed);
    });
    if (!input)
        m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.start(QIODevice::ReadWrite);
    // The group is recorded the moment git exists, not when it is first waited for: a quit
    // meanwhile ends it too. Made here as well as in the child, so it exists by now either way.
    if (const qint64 pid = m_process.processId(); pid > 0) {
        ::setpgid(pid_t(pid), pid_t(pid));
        m_group = pid;
        if (m_groups && !m_groups->add(m_group)) {
            // The quit came while it started.
            kill();
            return;
        }
    }
    // Without input nothing here needs git running: finish() waits for its start, and the
    // caller's work overlaps git's start as well as its run.
    if (input && awaitStart()) {
        // QProcess feeds the input while finish() waits, so a large input and a large output
        // cannot block each other.
        m_process.write(*input);
        m_process.closeWriteChannel();
    }
}

Run::~Run()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
    forgetGroup();
}

bool Run::exited() const
{
    // The id kept at the start, not asked of QProcess, which belongs to its own thread.
    const qint64 pid = m_group;
    if (pid <= 0)
        return false;
    // Looked at, not collected: QProcess collects it as ever.
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid_t(pid);
}

void Run::forgetGroup()
{
    if (m_groups && m_group > 0)
        m_groups->remove(m_group);
    m_group = 0;
}

void Run::kill()
{
    // Only while git is there (running, or not yet collected) does its id still name its group.
    if (m_process.state() != QProcess::NotRunning && m_group > 0)
        ProcessGroup::signal(m_group, SIGKILL);
    m_process.kill();
    m_process.waitForFinished(1000);
    if (m_process.state() == QProcess::NotRunning)
        forgetGroup();
}

bool Run::awaitStart()
{
    if (m_waited)
        return m_started;
    m_waited = true;
    m_started = m_process.state() != QProcess::NotRunning && m_process.waitForStarted(remaining());
    if (!m_started && m_process.state() == QProcess::NotRunning)
        forgetGroup();
    return m_started;
}

int Run::remaining() const
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    return int(std::max<qint64>(0, left.count()));
}

std::optional<QByteArray> Run::finish(const QList<int> &accepted, qsizetype stopAfter)
{
    if (!awaitStart())
        return std::nullopt;
    const auto giveUp = [&] { kill(); };
    QByteArray output;
    qsizetype records = 0;
    while (true) {
        const bool more = m_process.waitForReadyRead(remaining());
        const QByteArray chunk = m_process.readAllStandardOutput();
        if (stopAfter >= 0 && !chunk.isEmpty()) {
            records += chunk.count('\0');
            output += chunk;
            if (records >= stopAfter) {
                giveUp();
                if (!m_place.stillInPlace()) {
                    m_replaced = true;
                    return std::nullopt;
                }
                return output;
            }
        } else {
            output += chunk;
        }
        if (more)
            continue;
        if (m_process.state() == QProcess::NotRunning)
            break;
        if (remaining() <= 0) {
            giveUp();
            return std::nullopt;
        }
    }
    output += m_process.readAllStandardOutput();
    forgetGroup();
    if (m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == enterFailed
        && m_place.pinning() != Pinning::none) {
        static std::once_flag said;
        std::call_once(said, [] { qCWarning(lcServer, "git could not enter its private mount namespace; no status"); });
    }
    if (m_process.exitStatus() != QProcess::NormalExit || !accepted.contains(m_process.exitCode()))
        return std::nullopt;
    // Unpinned, git may have been led elsewhere while it ran: what it read is not the project's.
    if (!m_place.stillInPlace()) {
        m_replaced = true;
        return std::nullopt;
    }
    return output;
}

std::optional<QByteArray> run(const GitTool &git, const GitPlace &place, const QStringList &arguments,
                              const std::optional<QByteArray> &input, const QList<int> &accepted,
                              qsizetype stopAfter)
{
    return Run(git, place, arguments, input).finish(accepted, stopAfter);
}

StatusMap parseStatus(const QByteArray &output)
{
    // Records are read in place: only each path becomes a string of its own.
    QList<QByteArrayView> records;
    for (qsizetype start = 0; start < output.size();) {
        qsizetype end = output.indexOf('\0', start);
        if (end < 0)
            end = output.size();
        if (end > start)
            records.append(QByteArrayView(output).sliced(start, end - start));
        start = end + 1;
    }
    StatusMap map;
    map.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QByteArrayView record = records[i];
        if (record.size() < 4)
            continue;
        const char x = record[0];
        const char y = record[1];
        const QByteArrayView rawPath = record.sliced(3);
        // A rename or copy is followed by its source, which is no record of its own.
        if (x == 'R' || x == 'C')
            ++i;
        // A save under way is Kestrel's, not a change of the project's: it marks no folder.
        if (files::isTemporaryName(rawPath.sliced(rawPath.lastIndexOf('/') + 1)))
            continue;
        QString path = QString::fromUtf8(rawPath);
        QString badge;
        if (x == '?' && y == '?')
            badge = QStringLiteral("untracked");
        else if (x == '!' && y == '!')
            badge = QStringLiteral("ignored");
        else if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D'))
            badge = QStringLiteral("conflict");
        else if (x == 'A')
            badge = QStringLiteral("added");
        else if (x == 'R' || x == 'C')
            badge = QStringLiteral("renamed");
        else if (x == 'D' || y == 'D')
            badge = QStringLiteral("deleted");
        else
            badge = QStringLiteral("modified");
        map.insert(std::move(path), badge);
    }
    return map;
}

StatusIndex::StatusIndex(QString prefix, StatusMap map) : m_prefix(std::move(prefix))
{
    m_map.reserve(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString &path = it.key();
        // An ignored path is no change: it marks no folder above it.
        if (it.value() == u"ignored") {
            m_ignored.insert(path);
            continue;
        }
        m_map.insert(path, it.value());
        // "a/b/" (an untracked folder) marks a and a/b changed but not itself: its own badge wins.
        const qsizetype end = path.endsWith(u'/') ? path.size() - 1 : path.size();
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0 && slash < end; slash = path.indexOf(u'/', slash + 1))
            m_changedFolders.insert(path.left(slash + 1));
    }
}

StatusIndex::Folder StatusIndex::folder(const QString &path) const
{
    // Every entry's repository-relative key starts with this.
    const QString start = path.isEmpty() ? m_prefix : m_prefix + path + u'/';
    Folder states;
    // "a/", "a/b/" ... the folders above every entry: the nearest to the root that git reported
    // whole (untracked) gives its badge to all below it.
    for (qsizetype slash = start.indexOf(u'/'); slash >= 0; slash = start.indexOf(u'/', slash + 1)) {
        const QString above = start.left(slash + 1);
        if (m_ignored.contains(above))
            states.m_allIgnored = true;
        if (!states.m_above) {
            if (const auto it = m_map.constFind(above); it != m_map.cend())
                states.m_above = *it;
        }
    }
    if (states.m_allIgnored)
        return states;
    // The keys of the folder's own entries: a name, or a name and "/" for a folder.
    const auto own = [&](const QString &key) -> Folder::Own * {
        if (!key.startsWith(start))
            return nullptr;
        QStringView name = QStringView(key).mid(start.size());
        const bool folder = name.endsWith(u'/');
        if (folder)
            name.chop(1);
        if (name.isEmpty() || name.contains(u'/'))
            return nullptr;
        return &(folder ? states.m_folders : states.m_files)[name.toString()];
    };
    for (const QString &key : m_ignored) {
        if (Folder::Own *entry = own(key))
            entry->ignored = true;
    }
    for (auto it = m_map.cbegin(); it != m_map.cend(); ++it) {
        if (Folder::Own *entry = own(it.key()))
            entry->badge = it.value();
    }
    for (const QString &key : m_changedFolders) {
        if (Folder::Own *entry = own(key))
            entry->changed = true;
    }
    return states;
}

StatusIndex::EntryState StatusIndex::Folder::stateOf(const QString &name, bool folder) const
{
    if (m_allIgnored)
        return EntryState{true, std::nullopt};
    const QHash<QString, Own> &entries = folder ? m_folders : m_files;
    const auto found = entries.constFind(name);
    const Own *own = found == entries.cend() ? nullptr : &*found;
    if (own && own->ignored)
        return EntryState{true, std::nullopt};
    // Its own badge first; a folder inside an untracked folder is as untracked as the files in it.
    if (own && own->badge)
        return EntryState{false, own->badge};
    if (m_above)
        return EntryState{false, m_above};
    if (own && own->changed)
        return EntryState{false, QStringLiteral("modified")};
    return EntryState{};
}

// What a status run needs to put its answer in the cache afterwards.
struct PendingStatus::Cached {
    std::shared_ptr<StatusCache> cache;
    QString place;
    QString folder;
    Layout layout;
    Fingerprint fingerprint;
};

PendingStatus::PendingStatus(const GitTool &git, std::shared_ptr<const ProjectRoot> root, const QString &folder,
                             const QString &under, const QString &target, int targetFd, bool waitedFor)
{
    if (!root)
        return;
    // git runs in the folder held, whatever the root's path leads to now; the path names the
    // answer in the cache and where its fingerprint looks, which decides no more than a reuse.
    m_place = GitPlace::of(*root, git.pinningInForce());
    if (!m_place)
        return;
    const GitPlace &held = *m_place;
    const QString place = folder + QChar(0) + under;
    const QString walked =
        target.isEmpty() ? QDir::cleanPath(under.isEmpty() ? folder : folder + u'/' + under) : target;
    std::optional<Layout> layout;
    if (git.statuses && !git.statuses->tooLarge(place)) {
        layout = discoverLayout(folder);
        if (layout && !stampsFromThisClock(*layout, walked))
            layout.reset();
    }

    // The answer kept under the fingerprint, taken without starting git.
    const auto takeKept = [&](const std::optional<Fingerprint> &print) {
        if (!print)
            return false;
        auto answer = git.statuses->find(place, print->digest);
        if (!answer)
            return false;
        m_hit = std::move(answer);
        m_follow = Follow{git, root, folder, under, walked};
        follow(false);
        return true;
    };

    // A refresh of this folder under way is about to keep the answer this listing needs: wait
    // for it, and take that answer if nothing changed since, rather than run git beside it.
    if (layout && git.refresher && git.refresher->awaitRefresh(folder, under, git.timeout)) {
        if (takeKept(fingerprint(*layout, walked, git.statuses->extraFiles(place), std::chrono::system_clock::now(),
                                 git.statuses->settle(), git.statuses->walkLimit(), nullptr, &m_folderEntries,
                                 targetFd)))
            return;
        m_folderEntries.reset(); // read afresh below
    }

    // git starts before the fingerprint is read, so the two overlap; the moment taken first
    // makes any change git could have missed show as a stamp too young to keep. Where the
    // refresher saw no change since it kept this folder's answer, a hit is all but certain: the
    // fingerprint comes first then, and git starts only if it misses after all.
    const auto since = std::chrono::system_clock::now();
    const bool likelyHit = layout && git.refresher && git.statuses->holds(place)
                           && git.refresher->expectsNoChange(folder, under);
    bool tooLarge = false;
    std::optional<Fingerprint> print;
    const auto readFingerprint = [&] {
        // Once git has answered, a walk still under way would only keep the listing waiting: it
        // is given up, and git's answer is not kept (a large tree, where git is the quicker).
        const Run *status = m_status && waitedFor ? &*m_status : nullptr;
        print = fingerprint(*layout, walked, git.statuses->extraFiles(place), since, git.statuses->settle(),
                            git.statuses->walkLimit(), &tooLarge, &m_folderEntries, targetFd, true,
                            [status] { return status && status->exited(); });
    };
    if (likelyHit) {
        readFingerprint();
        if (takeKept(print))
            return;
    }
    // One run gives the badges and the ignored paths; "traditional" reports a folder of
    // nothing but ignored entries as that folder, as a listing shows it. Only paths below the
    // listed folder matter, so git need not look at the rest of a large repository.
    m_status.emplace(git, held,
                     QStringList{QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-z"),
                                 QStringLiteral("--untracked-files=normal"), QStringLiteral("--ignored=traditional"),
                                 QStringLiteral("--"),
                                 under.isEmpty() ? QStringLiteral(".") : QStringLiteral(":(literal)") + under});
    // The prefix is needed only to read the status, so it is asked once the cache cannot answer;
    // pinned, the place already knows it, and a second git run would only compete with the first.
    const auto askPrefix = [&] {
        if (!held.prefix())
            m_prefix.emplace(git, held, QStringList{QStringLiteral("rev-parse"), QStringLiteral("--show-prefix")});
    };
    if (!layout) {
        askPrefix();
        return;
    }

    if (!likelyHit)
        readFingerprint();
    if (!print) {
        if (tooLarge)
            git.statuses->markTooLarge(place);
        askPrefix();
        return;
    }
    if (git.refresher)
        m_follow = Follow{git, root, folder, under, walked};
    if (auto answer = likelyHit ? std::nullopt : git.statuses->find(place, print->digest)) {
        // Nothing changed: git is stopped where it is.
        m_hit = std::move(answer);
        m_status.reset();
        follow(false);
        return;
    }
    askPrefix();
    const bool settled = print->settled;
    m_cached.reset(new Cached{git.statuses, place, folder, *layout, std::move(*print)});
    // An answer with stamps this young is not kept, so what git read need not be known.
    if (!settled)
        return;
    // Which configuration git read, so the fingerprint is known to cover all of it.
    m_config.emplace(git, held,
                     QStringList{QStringLiteral("config"), QStringLiteral("-l"), QStringLiteral("-z"),
                                 QStringLiteral("--show-origin")});
}

PendingStatus::~PendingStatus() = default;

void PendingStatus::follow(bool stale)
{
    if (m_follow)
        m_follow->git.refresher->follow(m_follow->git, m_follow->root, m_follow->folder, m_follow->under,
                                        m_follow->target, stale);
}

const FolderContents *PendingStatus::folderEntries() const
{
    return m_folderEntries ? &*m_folderEntries : nullptr;
}

std::optional<StatusIndex> PendingStatus::take()
{
    if (m_hit)
        return m_hit;
    if (!m_status || (!m_prefix && !m_place->prefix()))
        return std::nullopt;
    const auto asked = m_prefix ? m_prefix->finish() : std::nullopt;
    const auto output = m_status->finish();
    const auto config = m_config ? m_config->finish() : std::nullopt;
    m_replaced = (m_prefix && m_prefix->replaced()) || m_status->replaced() || (m_config && m_config->replaced());
    if ((m_prefix && !asked) || !output || m_replaced)
        return std::nullopt;
    QString prefix;
    if (asked) {
        QByteArrayView line(*asked);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        prefix = QString::fromUtf8(line);
    } else {
        prefix = *m_place->prefix();
    }
    StatusIndex answer(prefix, parseStatus(*output));
    if (!m_cached)
        return answer;
    if (!m_cached->fingerprint.settled) {
        // Kept once it has settled, by a refresh then.
        follow(true);
        return answer;
    }
    if (!config)
        return answer;

    // Kept only when the fingerprint covers everything git read, git found the repository where
    // the fingerprint looked, and no time stamp was too fresh to tell a later change by.
    const Cached &cached = *m_cached;
    const auto read = filesReadByGit(*config, cached.layout.toplevel, QString::fromLocal8Bit(qgetenv("HOME")),
                                     [place = *m_place](const QString &path) { return place.unpinned(path); });
    if (!read)
        return answer;
    QStringList unfollowed;
    for (const QString &file : *read) {
        if (!covers(cached.fingerprint, file))
            unfollowed << file;
    }
    if (!unfollowed.isEmpty()) {
        cached.cache->learnExtraFiles(cached.place, unfollowed);
        return answer;
    }
    const QString expectedPrefix = cached.folder == cached.layout.toplevel
                                       ? QString()
                                       : cached.folder.mid(cached.layout.toplevel.size() + 1) + u'/';
    if (prefix == expectedPrefix) {
        cached.cache->store(cached.place, cached.fingerprint.digest, answer);
        follow(false);
    }
    return answer;
}

std::optional<QStringList> lsFiles(const GitTool &git, const GitPlace &place, qsizetype limit, bool *replaced)
{
    Run listing(git, place,
                {QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--cached"),
                 QStringLiteral("--others"), QStringLiteral("--exclude-standard"), QStringLiteral("--deduplicate")});
    const auto output = listing.finish({0}, limit);
    if (replaced)
        *replaced = listing.replaced();
    if (!output)
        return std::nullopt;
    QStringList paths;
    qsizetype start = 0;
    while (paths.size() < limit) {
        const qsizetype end = output->indexOf('\0', start);
        if (end < 0)
            break;
        const QByteArrayView path(output->constData() + start, end - start);
        if (!path.isEmpty() && !files::isTemporaryName(path.sliced(path.lastIndexOf('/') + 1)))
            paths.append(QString::fromUtf8(path));
        start = end + 1;
    }
    return paths;
}

} // namespace kestrel::ProjectGit
