// The file requests: the blocking file and git work runs on the background pool, the answer
// is sent from the main thread.
#include "host/files/filetouchwatch.h"
#include "host/files/knownprojects.h"
#include "host/files/projectfileserver.h"
#include "host/files/projectfolders.h"
#include "host/files/projectroots.h"
#include "host/files/repodiscovery.h"
#include "host/server/requesthandlers.h"
#include "host/server/savequeue.h"
#include "kit/core/awaitsignal.h"
#include "kit/core/background.h"
#include "kit/core/bytebudget.h"
#include "kit/wire/largeline.h"
#include "kit/model/filekind.h"
#include "kit/model/project.h"
#include "kit/model/projectpath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <sys/stat.h>

namespace kestrel::RequestHandlers {

namespace {

using ProjectFileServer::Failure;
using ProjectFileServer::Outcome;

// Only a folder of the project list may be a root: otherwise any paired device could read
// or write any file by naming its folder as the project. Compared as written, so that a known
// folder since removed is told as missing, and with links resolved. The entry it matches.
std::optional<QString> knownEntry(const QString &root, const QStringList &known, const QString &home)
{
    const QString expanded = ProjectFileServer::expandRoot(root, home);
    if (expanded.isEmpty())
        return std::nullopt;
    for (const QString &candidate : known) {
        if (!candidate.isEmpty() && QDir::cleanPath(candidate) == expanded)
            return candidate;
    }
    const QString real = QFileInfo(expanded).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    for (const QString &candidate : known) {
        if (!candidate.isEmpty() && QFileInfo(candidate).canonicalFilePath() == real)
            return candidate;
    }
    return std::nullopt;
}

struct KnownRoots {
    QStringList roots;
    // The whole project list, OpenCode's part as it last gave it when it was not asked now:
    // the held roots beyond it are let go.
    QStringList listed;
};

// The worktrees of the project list. OpenCode is asked only when the root is none of the
// others; while it does not run, or cannot answer, the list it gave last stands in for it.
// (Named awaitables, one co_return: GCC 12 mishandles awaited temporaries.)
QCoro::Task<KnownRoots> knownRoots(QString root, std::optional<OpenCodeAdapter> adapter, Env env)
{
    auto own = ownProjectFolders(env);
    const QStringList known = co_await own;
    QStringList opencode;
    const bool asked = !known.contains(ProjectFileServer::expandRoot(root, env->home));
    if (asked) {
        auto listing = openCodeWorktrees(std::move(adapter), env);
        opencode = co_await listing;
    } else if (env->knownProjects) {
        opencode = env->knownProjects->worktrees();
    }
    KnownRoots out{known, known + opencode};
    if (asked)
        out.roots = out.listed;
    co_return out;
}

// Runs `work` (held root -> outcome) on the background pool once the root proved known, with
// the root held as the project list's entry was when first served.
template <class Work>
QCoro::Task<std::invoke_result_t<Work &, const ProjectFileServer::HeldRoot &>>
inKnownRoot(QString root, std::optional<OpenCodeAdapter> adapter, Env env, Work work)
{
    using Answer = std::invoke_result_t<Work &, const ProjectFileServer::HeldRoot &>;
    auto gathering = knownRoots(root, std::move(adapter), env);
    KnownRoots known = co_await gathering;
    const std::shared_ptr<ProjectRoots> roots = env->roots;
    auto working = inBackground([root, known = std::move(known), roots, home = env->home,
                                 work = std::move(work)]() mutable -> Answer {
        if (roots)
            roots->keepOnly(known.listed, home);
        if (root.contains(QChar(0)))
            return Failure{Failure::Kind::zeroByte, root, {}};
        const auto entry = knownEntry(root, known.roots, home);
        if (!entry)
            return Failure{Failure::Kind::unknownRoot, root, {}};
        auto held = roots ? roots->root(*entry, root, home) : ProjectFileServer::holdRoot(root, home);
        if (!held)
            return held.error();
        return work(*held);
    });
    Answer answer = co_await working;
    co_return answer;
}

// One event made from the outcome's value, or the failure as the reply's error.
template <class T, class Make>
Reply answer(Outcome<T> &&outcome, Make make)
{
    if (!outcome)
        return outcome.error().toError();
    return QList<Wire::Event>{make(std::move(outcome).value())};
}

} // namespace

// (Each awaits a named task and returns once at the end: GCC 12 mishandles awaited temporaries.)

QCoro::Task<Reply> listFiles(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env)
{
    const QString root = *request.project;
    const QString path = request.path.value_or(QString());
    auto listing = inKnownRoot(root, std::move(adapter), env,
                               [root, path, home = env->home, git = env->git](const ProjectFileServer::HeldRoot &held) {
                                   return ProjectFileServer::list(held, root, path, home, git);
                               });
    auto listed = co_await listing;
    Reply reply = answer(std::move(listed), [](ProjectFileServer::Listing listing) {
        Wire::Event event(Wire::EventKind::files);
        event.path = std::move(listing.path);
        event.entries = std::move(listing.entries);
        return event;
    });
    co_return reply;
}

QCoro::Task<Reply> readFile(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env)
{
    // The answer draws on the links' budget from the moment its bytes are read, not only once
    // it is sent: twenty reads of a large file, never read by their clients, would otherwise
    // hold twenty files and their lines in memory before the budget saw any of it.
    auto held = std::make_shared<ByteBudget::Share>(env->requestBudget);
    const QString root = *request.project;
    const QString path = request.path.value_or(QString());
    auto reading = inKnownRoot(root, std::move(adapter), env,
                               [root, path, home = env->home, held](const ProjectFileServer::HeldRoot &heldRoot) {
                                   // As much as sending it will draw, or the send finds no room.
                                   const bool media = FileKind::isMedia(path);
                                   return ProjectFileServer::read(heldRoot, root, path, home, [held, media](qint64 bytes) {
                                       return held->resize(media ? Wire::LargeLine::memoryForFile(bytes)
                                                                 : Wire::LargeLine::memoryForText(bytes));
                                   });
                               });
    auto content = co_await reading;
    // Sending draws the same at once, with nothing run in between.
    held->resize(0);
    // Busy passes by itself: the client may ask again.
    const bool busy = !content && content.error().kind == Failure::Kind::busy;
    Reply reply = busy ? Reply(QList<Wire::Event>{Wire::Event::failed(content.error().message(), true)})
                       : answer(std::move(content), [](FileContent file) {
                             Wire::Event event(Wire::EventKind::file);
                             event.file = std::move(file);
                             return event;
                         });
    co_return reply;
}

QCoro::Task<Reply> fileIndex(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env)
{
    const QString root = *request.project;
    auto indexing = inKnownRoot(root, std::move(adapter), env,
                                [root, git = env->git](const ProjectFileServer::HeldRoot &held) {
                                    return ProjectFileServer::fileIndex(held, root, git);
                                });
    auto index = co_await indexing;
    Reply reply = answer(std::move(index), [](ProjectFileServer::FileIndex index) {
        Wire::Event event(Wire::EventKind::filesIndex);
        event.paths = std::move(index.paths);
        if (index.truncated)
            event.truncated = true;
        return event;
    });
    co_return reply;
}

QCoro::Task<Reply> saveFile(Wire::Request request, std::optional<OpenCodeAdapter> adapter, Env env)
{
    const QString root = *request.project;
    const QString path = request.path.value_or(QString());
    const QString file = ProjectFileServer::expandRoot(root, env->home) + QChar(0) + ProjectPath::normalize(path).join(u'/');
    auto entering = SaveQueue::shared().enter(file);
    const SaveQueue::Turn turn = co_await entering;
    auto saving = inKnownRoot(root, std::move(adapter), env,
                              [root, path, text = request.text, version = request.version,
                               force = request.force.value_or(false), create = request.create.value_or(false),
                               home = env->home](const ProjectFileServer::HeldRoot &held) {
                                  return ProjectFileServer::save(held, root, path, text, version, force, home, create);
                              });
    auto saved = co_await saving;
    QList<Wire::Event> events;
    if (saved) {
        Wire::Event event(Wire::EventKind::file);
        event.file = std::move(saved).value();
        events.append(std::move(event));
    } else {
        Wire::Event failed = Wire::Event::failed(saved.error().message());
        if (saved.error().kind == Failure::Kind::conflict)
            failed.conflict = true;
        else if (saved.error().kind == Failure::Kind::missing)
            failed.missing = true;
        events.append(std::move(failed));
    }
    co_return events;
}

namespace {

// What a file's stat says of its content: the same stamp, the same bytes, for a look that
// need not read them again.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
               && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct Look {
    QString target;                  // where the file lies, for the watch
    std::optional<Stamp> stamp;      // none when it could not be taken
    std::optional<FileContent> file; // none: the stamp says nothing changed
    QByteArray digest;               // of what a client is shown
};

QByteArray digestOf(const FileContent &file)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(file.size));
    hash.addData(QByteArrayView(file.truncated.value_or(false) ? "t" : "w"));
    if (file.text)
        hash.addData(file.text->toUtf8());
    if (file.data)
        hash.addData(*file.data);
    return hash.result();
}

// (Named awaitables, one co_return: GCC 12 mishandles awaited temporaries.)
QCoro::Task<ProjectFileServer::Outcome<Look>> lookAt(QString root, QString path, Env env,
                                                     std::optional<Stamp> unchangedSince)
{
    // A look reads the file as a "file" request does, and draws on the same budget.
    auto held = std::make_shared<ByteBudget::Share>(env->requestBudget);
    auto looking = inKnownRoot(
        root, env->openCode(), env,
        [root, path, home = env->home, held,
         unchangedSince](const ProjectFileServer::HeldRoot &heldRoot) -> ProjectFileServer::Outcome<Look> {
            auto resolved = ProjectFileServer::resolve(heldRoot, root, path, home);
            if (!resolved)
                return resolved.error();
            Look look;
            look.target = resolved->target;
            struct stat info;
            if (::stat(QFile::encodeName(look.target).constData(), &info) == 0)
                look.stamp = Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
            if (look.stamp && look.stamp == unchangedSince)
                return look;
            auto read = ProjectFileServer::read(heldRoot, root, path, home, [held](qint64 bytes) {
                return held->resize(Wire::LargeLine::memoryForFile(bytes));
            });
            if (!read)
                return read.error();
            look.digest = digestOf(*read);
            look.file = std::move(read).value();
            return look;
        });
    auto looked = co_await looking;
    held->resize(0);
    co_return looked;
}

} // namespace

QCoro::Task<> followFile(Wire::Request request, Env env, std::function<void(const Wire::Event &)> send,
                         std::function<void(const Wire::Event &)> refuse, CancelToken cancel)
{
    const QString root = *request.project;
    const QString path = request.path.value_or(QString());
    auto first = lookAt(root, path, env, std::nullopt);
    auto looked = co_await first;
    if (cancel->isCancelled())
        co_return;
    // Nothing to follow: the answer ends as a read's would.
    if (!looked || !looked->file) {
        const Failure failure = looked ? Failure{Failure::Kind::missing, path, {}} : looked.error();
        Wire::Event refused = Wire::Event::failed(failure.message());
        if (failure.kind == Failure::Kind::missing)
            refused.missing = true;
        refuse(refused);
        co_return;
    }
    QByteArray shown = looked->digest;
    // Changed between the client's read and this watch.
    if (request.version && looked->file->version != request.version) {
        Wire::Event event(Wire::EventKind::file);
        event.file = std::move(looked->file);
        send(event);
    }
    std::unique_ptr<FileTouchWatch> watch = FileTouchWatch::make(looked->target);
    if (!watch) {
        refuse(Wire::Event::failed(path + QStringLiteral(" can't be followed for changes right now: this Mac follows as "
                                                         "many open files as it can. It shows as it was read.")));
        co_return;
    }
    std::optional<Stamp> stamp = looked->stamp;
    std::optional<QString> told; // the failure last sent, not sent again until something else came
    QPointer<FileTouchWatch> woken(watch.get());
    const int wake = cancel->onCancel([woken] {
        if (woken)
            Q_EMIT woken->touched();
    });
    while (!cancel->isCancelled()) {
        co_await awaitSignal(watch.get(), &FileTouchWatch::touched);
        if (cancel->isCancelled())
            break;
        auto again = lookAt(root, path, env, told ? std::nullopt : stamp);
        auto now = co_await again;
        if (cancel->isCancelled())
            break;
        watch->rewatch();
        if (!now) {
            const Failure &failure = now.error();
            // Room for the answer comes back by itself: look again in a moment.
            if (failure.kind == Failure::Kind::busy) {
                watch->poke();
                continue;
            }
            if (told != failure.message()) {
                told = failure.message();
                Wire::Event event = Wire::Event::failed(*told);
                if (failure.kind == Failure::Kind::missing)
                    event.missing = true;
                send(event);
            }
            stamp.reset();
            continue;
        }
        stamp = now->stamp;
        if (!now->file || (!told && now->digest == shown))
            continue;
        told.reset();
        shown = now->digest;
        Wire::Event event(Wire::EventKind::file);
        event.file = std::move(now->file);
        send(event);
    }
    cancel->remove(wake);
}

} // namespace kestrel::RequestHandlers
