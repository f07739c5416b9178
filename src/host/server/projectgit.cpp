/*
 * Runs git as a child process and turns its NUL-separated output into badges, ignored paths and
 * file lists for a project folder. Every git command goes through run, which gives back either
 * usable output or nothing. For badges, status looks for a working copy on disk, asks git for the
 * folder's prefix and its changes, and hands the parsed records to a StatusIndex. That index then
 * answers for one entry after another without starting git again. Nothing is kept between calls
 * except what the caller holds.
 */
#include "host/server/projectgit.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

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
    // Set after the loop, which would otherwise remove it. With it, a status run doesn't take the
    // index lock just to save refreshed data, so it can't make a git command the user runs
    // meanwhile fail.
    environment.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    return environment;
}

// Uses lstat so that the entry itself counts, whether folder, file or dangling link; linked
// worktrees and submodules have a .git file.
bool entryExists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

// Returns standard output, or nothing when git doesn't start, runs out of time, crashes or exits
// with a code not in `accepted`. A negative `stopAfter` sets no limit.
std::optional<QByteArray> run(const GitTool &git, const QString &folder, const QStringList &arguments,
                              const std::optional<QByteArray> &input, QList<int> accepted, qsizetype stopAfter)
{
    using Clock = std::chrono::steady_clock;
    QProcess process;
    process.setProgram(git.executable);
    // A repository's own fsmonitor hook is a program it names: never run it on a client's behalf.
    process.setArguments(QStringList{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"),
                                     QStringLiteral("-C"), folder}
                         + arguments);
    process.setProcessEnvironment(gitEnvironment());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!input)
        process.setStandardInputFile(QProcess::nullDevice());
    // One deadline covers the start and every later wait, so git's total time is bounded however
    // slowly its output trickles in.
    const auto deadline = Clock::now() + git.timeout;
    const auto remaining = [&] {
        // Clamped at zero because QProcess takes a wait of -1 as no timeout at all.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return int(std::max<qint64>(0, left.count()));
    };
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(remaining()))
        return std::nullopt;
    if (input) {
        // QProcess feeds the input while it waits below, so a large input and a large output
        // cannot block each other.
        process.write(*input);
        // The channel closes once the pending input is written; a git reading to the end of its
        // input would otherwise never finish.
        process.closeWriteChannel();
    }
    const auto giveUp = [&] {
        process.kill();
        process.waitForFinished(1000);
    };
    QByteArray output;
    qsizetype records = 0;
    while (true) {
        const bool more = process.waitForReadyRead(remaining());
        const QByteArray chunk = process.readAllStandardOutput();
        // Records are counted by their NULs. A chunk can end anywhere, so the output may hold more
        // than `stopAfter` records and a cut one at the end. Git was killed on this path, so its
        // exit code is not consulted.
        if (stopAfter >= 0 && !chunk.isEmpty()) {
            records += chunk.count('\0');
            output += chunk;
            if (records >= stopAfter) {
                giveUp();
                return output;
            }
        } else {
            output += chunk;
        }
        if (more)
            continue;
        // A wait without new data means that git has ended or that time may be up; if neither
        // holds, wait again.
        if (process.state() == QProcess::NotRunning)
            break;
        if (remaining() <= 0) {
            giveUp();
            return std::nullopt;
        }
    }
    // Picks up anything that arrived between the last read and the exit.
    output += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || !accepted.contains(process.exitCode()))
        return std::nullopt;
    return output;
}

// Climbs from the folder towards the root without starting git: for "/a/b" it looks for
// "/a/b/.git", then "/a/.git". The root itself is not checked.
bool insideWorkTree(const QString &folder)
{
    QString current = QFileInfo(folder).absoluteFilePath();
    while (!current.isEmpty() && current != u"/") {
        if (entryExists(current + QStringLiteral("/.git")))
            return true;
        const qsizetype slash = current.lastIndexOf(u'/');
        current = slash <= 0 ? QString() : current.left(slash);
    }
    return false;
}

// Each record is two state letters, a space and the path: " M src/a.c" has x ' ', y 'M' and a path
// starting at index 3.
StatusMap parseStatus(const QByteArray &output)
{
    const QStringList records = QString::fromUtf8(output).split(QChar(0), Qt::SkipEmptyParts);
    StatusMap map;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString &record = records[i];
        if (record.size() < 4)
            continue;
        const QChar x = record[0];
        const QChar y = record[1];
        const QString path = record.mid(3);
        // A rename or copy is followed by its source, which is no record of its own.
        if (x == u'R' || x == u'C')
            ++i;
        // The order decides mixed states: AA and DD must be caught as conflicts before the added
        // and deleted tests, and "AM" stays added.
        QString badge;
        if (x == u'?' && y == u'?')
            badge = QStringLiteral("untracked");
        else if (x == u'U' || y == u'U' || (x == u'A' && y == u'A') || (x == u'D' && y == u'D'))
            badge = QStringLiteral("conflict");
        else if (x == u'A')
            badge = QStringLiteral("added");
        else if (x == u'R' || x == u'C')
            badge = QStringLiteral("renamed");
        else if (x == u'D' || y == u'D')
            badge = QStringLiteral("deleted");
        else
            badge = QStringLiteral("modified");
        map.insert(path, badge);
    }
    return map;
}

// Records every folder above a changed path, with its trailing "/": "src/ui/a.cpp" marks "src/"
// and "src/ui/".
StatusIndex::StatusIndex(QString prefix, StatusMap map) : m_prefix(std::move(prefix)), m_map(std::move(map))
{
    for (auto it = m_map.cbegin(); it != m_map.cend(); ++it) {
        const QString &path = it.key();
        // "a/b/" (an untracked folder) marks a and a/b changed but not itself: its own badge wins.
        const qsizetype end = path.endsWith(u'/') ? path.size() - 1 : path.size();
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0 && slash < end; slash = path.indexOf(u'/', slash + 1))
            m_changedFolders.insert(path.left(slash + 1));
    }
}

// Git reports a wholly untracked folder once, as "new/", without its contents. For "new/x/a.c"
// this tries "new/", then "new/x/", and the outermost match answers.
std::optional<QString> StatusIndex::untrackedAbove(const QString &key) const
{
    for (qsizetype slash = key.indexOf(u'/'); slash >= 0; slash = key.indexOf(u'/', slash + 1)) {
        const auto found = m_map.constFind(key.left(slash + 1));
        if (found != m_map.cend())
            return *found;
    }
    return std::nullopt;
}

std::optional<QString> StatusIndex::statusFor(const QString &path, bool folder) const
{
    // Status paths count from the top of the repository, entry paths from the project folder:
    // prefix "app/" and "src/a.c" give "app/src/a.c".
    const QString key = m_prefix + path;
    if (folder) {
        const QString asFolder = key + u'/';
        if (const auto own = m_map.constFind(asFolder); own != m_map.cend())
            return *own;
        // A folder inside an untracked folder is as untracked as the files in it.
        if (auto above = untrackedAbove(key))
            return above;
        if (m_changedFolders.contains(asFolder))
            return QStringLiteral("modified");
        return std::nullopt;
    }
    if (const auto own = m_map.constFind(key); own != m_map.cend())
        return *own;
    return untrackedAbove(key);
}

std::optional<StatusIndex> status(const GitTool &git, const QString &folder, const QString &under)
{
    if (!insideWorkTree(folder))
        return std::nullopt;
    const auto prefix = run(git, folder, {QStringLiteral("rev-parse"), QStringLiteral("--show-prefix")});
    if (!prefix)
        return std::nullopt;
    QStringList arguments{QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-z"),
                          QStringLiteral("--untracked-files=normal")};
    // A listing's badges come only from paths below the listed folder, so git need not look
    // at the rest of a large repository.
    if (!under.isEmpty())
        arguments += {QStringLiteral("--"), QStringLiteral(":(literal)") + under};
    const auto output = run(git, folder, arguments);
    if (!output)
        return std::nullopt;
    // The prefix comes with a newline, which would spoil every key if left on; at the top of the
    // repository nothing else is printed.
    return StatusIndex(QString::fromUtf8(*prefix).trimmed(), parseStatus(*output));
}

// The paths must all be entries of one folder, since only the first one's parent is listed, and
// folders among them must end in "/". A failed run gives the same empty set as nothing ignored.
QSet<QString> ignoredPaths(const GitTool &git, const QStringList &paths, const QString &folder)
{
    if (paths.isEmpty())
        return {};
    // One listing of what git ignores in the entries' folder, rather than asking about each
    // entry: check-ignore spends over a millisecond a path, seconds for a folder of thousands.
    // Ignored folders come whole, with their trailing "/", as the entries ask for them.
    QString parent = paths.first();
    // Without the chop, "src/gen/" would give "src/gen" as its parent instead of "src".
    if (parent.endsWith(u'/'))
        parent.chop(1);
    const qsizetype slash = parent.lastIndexOf(u'/');
    parent = slash < 0 ? QString() : parent.left(slash);
    const QString pathspec = parent.isEmpty() ? QStringLiteral(".") : QStringLiteral(":(literal)") + parent;
    const auto output = run(git, folder,
                            {QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--others"),
                             QStringLiteral("--ignored"), QStringLiteral("--exclude-standard"),
                             QStringLiteral("--directory"), QStringLiteral("--"), pathspec});
    if (!output)
        return {};
    // Git may also list ignored files deeper down, so only paths that were asked for are kept.
    const QSet<QString> asked(paths.cbegin(), paths.cend());
    QSet<QString> ignored;
    for (const QByteArray &piece : output->split('\0')) {
        const QString path = QString::fromUtf8(piece);
        if (asked.contains(path))
            ignored.insert(path);
    }
    return ignored;
}

std::optional<QStringList> lsFiles(const GitTool &git, const QString &folder, qsizetype limit)
{
    // An unmerged path has several index entries; --deduplicate lists it once.
    const auto output = run(git, folder,
                            {QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--cached"),
                             QStringLiteral("--others"), QStringLiteral("--exclude-standard"),
                             QStringLiteral("--deduplicate")},
                            std::nullopt, {0}, limit);
    if (!output)
        return std::nullopt;
    QStringList paths;
    qsizetype start = 0;
    while (paths.size() < limit) {
        const qsizetype end = output->indexOf('\0', start);
        // A tail without its NUL may be a path cut off when git was stopped at the limit, so it is
        // dropped.
        if (end < 0)
            break;
        if (end > start)
            paths.append(QString::fromUtf8(output->constData() + start, end - start));
        start = end + 1;
    }
    return paths;
}

} // namespace kestrel::ProjectGit
