#include "host/files/projectfiles_support.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/serverhandshake.h"
#include "support/logcapture.h"
#include "support/punchlink.h"
#include "support/serverfixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cstdio>
#include <sys/stat.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A paired phone asks for a project's files through the real server.
class FileRequestsTest : public test::ServerFixture {
protected:
    test::ProjectFolder project;
    QByteArray phoneKey;

    void SetUp() override
    {
        env->home = home;
        startServer();
        phoneKey = pairPhone();
        // No project of OpenCode's unless a test says so.
        opencode.route("GET", u"/project"_s, test::FakeReply::json(QJsonArray{}));
        project.write(u"src/main.c"_s, "int main;\n");
        project.write(u"README.md"_s, "# hi\n");
        ASSERT_TRUE(folders.add(project.root).ok());
    }

    Wire::Request fileRequest(Wire::RequestKind kind, const QString &path = QString(), const QString &root = QString())
    {
        Wire::Request r(kind);
        r.project = root.isEmpty() ? project.root : root;
        if (!path.isNull())
            r.path = path;
        return r;
    }

    QList<Wire::Event> phoneAsks(const Wire::Request &r)
    {
        return answer(*run(phoneKey, u"Phone"_s, r));
    }

    static Wire::Event failed(const QString &text) { return Wire::Event::failed(text); }
};

const Wire::Event done = Wire::Event::done();

QStringList kinds(const QList<Wire::Event> &events)
{
    QStringList out;
    for (const Wire::Event &e : events)
        out.append(e.kind);
    return out;
}

TEST_F(FileRequestsTest, ListReadSaveAndIndexOverTheWire)
{
    auto listed = phoneAsks(fileRequest(Wire::RequestKind::files));
    ASSERT_EQ(kinds(listed), (QStringList{u"files"_s, u"done"_s}));
    EXPECT_EQ(listed.first().path, u""_s);
    ASSERT_EQ(listed.first().entries->size(), 2);
    EXPECT_EQ(listed.first().entries->at(0).name, u"src"_s);
    EXPECT_EQ(listed.first().entries->at(1).name, u"README.md"_s);

    auto read = phoneAsks(fileRequest(Wire::RequestKind::file, u"src/main.c"_s));
    ASSERT_EQ(kinds(read), (QStringList{u"file"_s, u"done"_s}));
    const FileContent opened = *read.first().file;
    EXPECT_EQ(opened.text, u"int main;\n"_s);
    ASSERT_TRUE(opened.version);

    Wire::Request save = fileRequest(Wire::RequestKind::fileSave, u"src/main.c"_s);
    save.text = u"int main(void);\n"_s;
    save.version = opened.version;
    auto saved = phoneAsks(save);
    ASSERT_EQ(kinds(saved), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(saved.first().file->version,
              QString::fromLatin1(QCryptographicHash::hash("int main(void);\n", QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(project.contents(u"src/main.c"_s), "int main(void);\n");

    // The same save again holds a version that is now stale.
    save.text = u"lost\n"_s;
    auto conflict = phoneAsks(save);
    ASSERT_EQ(kinds(conflict), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(conflict.first().text, u"src/main.c changed on this Mac since you opened it, probably by the agent."_s);
    EXPECT_EQ(conflict.first().conflict, true);
    EXPECT_EQ(project.contents(u"src/main.c"_s), "int main(void);\n");

    save.force = true;
    auto forced = phoneAsks(save);
    ASSERT_EQ(kinds(forced), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(project.contents(u"src/main.c"_s), "lost\n");

    Wire::Request unversioned = fileRequest(Wire::RequestKind::fileSave, u"README.md"_s);
    unversioned.text = u"# new\n"_s;
    ASSERT_EQ(kinds(phoneAsks(unversioned)), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(project.contents(u"README.md"_s), "# new\n");

    // Other failures of a save are not conflicts.
    Wire::Request noText = fileRequest(Wire::RequestKind::fileSave, u"README.md"_s);
    EXPECT_EQ(phoneAsks(noText),
              (QList<Wire::Event>{failed(u"README.md wasn't saved: the request carried no text."_s), done}));
    EXPECT_EQ(project.contents(u"README.md"_s), "# new\n");

    auto index = phoneAsks(fileRequest(Wire::RequestKind::filesIndex));
    ASSERT_EQ(kinds(index), (QStringList{u"files.index"_s, u"done"_s}));
    QStringList paths = *index.first().paths;
    paths.sort();
    EXPECT_EQ(paths, (QStringList{u"README.md"_s, u"src/main.c"_s}));
    EXPECT_FALSE(index.first().truncated);

    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::file, u"../outside"_s)),
              (QList<Wire::Event>{failed(u"../outside is outside the project."_s), done}));
}

// The project's root is held as it was when first served: its parent renamed away and a link
// to another folder of the same shape put in its place leads no request there.
TEST_F(FileRequestsTest, AProjectsParentSwappedForALinkLeadsNowhereElse)
{
    const QString parent = home + u"/parent"_s;
    const QString root = parent + u"/proj"_s;
    QDir().mkpath(root);
    QDir().mkpath(home + u"/elsewhere/proj"_s);
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    };
    write(root + u"/a.txt"_s, "inside\n");
    write(home + u"/elsewhere/proj/a.txt"_s, "SECRET\n");
    ASSERT_TRUE(folders.add(root).ok());
    const auto readA = [&] { return phoneAsks(fileRequest(Wire::RequestKind::file, u"a.txt"_s, root)); };
    auto first = readA();
    ASSERT_EQ(kinds(first), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(first.first().file->text, u"inside\n"_s);

    ASSERT_EQ(::rename(QFile::encodeName(parent).constData(), QFile::encodeName(parent + u".away"_s).constData()), 0);
    ASSERT_TRUE(QFile::link(home + u"/elsewhere"_s, parent));
    // What happened, and what to do about it.
    const Wire::Event replaced = failed(root + u" is no longer the folder that was added to this Mac's projects: it was "
                                               u"moved, or another folder took its place. If the folder there now is "
                                               u"the project, remove the project and add it again."_s);
    EXPECT_EQ(readA(), (QList<Wire::Event>{replaced, done}));
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::files, QString(), root)), (QList<Wire::Event>{replaced, done}));
    Wire::Request save = fileRequest(Wire::RequestKind::fileSave, u"a.txt"_s, root);
    save.text = u"overwritten\n"_s;
    EXPECT_EQ(phoneAsks(save), (QList<Wire::Event>{replaced, done}));
    QFile secret(home + u"/elsewhere/proj/a.txt"_s);
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    EXPECT_EQ(secret.readAll(), "SECRET\n");

    ASSERT_TRUE(QFile::remove(parent));
    ASSERT_EQ(::rename(QFile::encodeName(parent + u".away"_s).constData(), QFile::encodeName(parent).constData()), 0);
    auto back = readA();
    ASSERT_EQ(kinds(back), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(back.first().file->text, u"inside\n"_s);
}

// Every request that names a project goes through the one check the file requests make: with
// the project's folder replaced by a link to another folder, none of them reads, runs, saves or
// hands that folder to OpenCode, whatever it asks, for the project or a folder inside it.
TEST_F(FileRequestsTest, EveryRequestThatNamesAReplacedProjectIsRefusedBeforeOpenCodeHearsOfIt)
{
    const QString outside = home + u"/outside"_s;
    QDir().mkpath(outside + u"/src"_s);
    // The project list records what each project is.
    ASSERT_EQ(kinds(phoneAsks(Wire::Request(Wire::RequestKind::projects))), (QStringList{u"projects"_s, u"done"_s}));
    const QString away = project.root + u".away"_s;
    ASSERT_EQ(::rename(QFile::encodeName(project.root).constData(), QFile::encodeName(away).constData()), 0);
    ASSERT_TRUE(QFile::link(outside, project.root));
    opencode.clearRequests();

    const auto named = [&](Wire::RequestKind kind, const QString &folder, auto fill) {
        Wire::Request request(kind);
        request.project = folder;
        fill(request);
        return request;
    };
    const auto none = [](Wire::Request &) {};
    const QString inside = project.root + u"/src"_s;
    ScheduledTask task;
    task.id = u"t1"_s;
    task.project = project.root;
    task.prompt = u"Tidy up"_s;
    task.cron = u"0 9 * * *"_s;
    const Wire::Request requests[] = {
        named(Wire::RequestKind::changes, project.root, none),
        named(Wire::RequestKind::changes, inside, none),
        named(Wire::RequestKind::prompt, project.root, [](Wire::Request &r) { r.text = u"Hello"_s; }),
        named(Wire::RequestKind::prompt, inside, [](Wire::Request &r) { r.text = u"Hello"_s; }),
        named(Wire::RequestKind::watch, project.root, [](Wire::Request &r) { r.session = u"ses_1"_s; }),
        named(Wire::RequestKind::transcript, project.root, [](Wire::Request &r) { r.session = u"ses_1"_s; }),
        named(Wire::RequestKind::pending, project.root, none),
        named(Wire::RequestKind::abort, project.root, [](Wire::Request &r) { r.session = u"ses_1"_s; }),
        named(Wire::RequestKind::sessionDelete, project.root, [](Wire::Request &r) { r.session = u"ses_1"_s; }),
        named(Wire::RequestKind::sessionRename, project.root,
              [](Wire::Request &r) {
                  r.session = u"ses_1"_s;
                  r.title = u"New"_s;
              }),
        named(Wire::RequestKind::permission, project.root,
              [](Wire::Request &r) {
                  r.permissionID = u"per_1"_s;
                  r.reply = u"once"_s;
              }),
        named(Wire::RequestKind::question, project.root,
              [](Wire::Request &r) {
                  r.questionID = u"que_1"_s;
                  r.answers = QList<QStringList>{{u"yes"_s}};
              }),
        named(Wire::RequestKind::mcp, project.root, none),
        named(Wire::RequestKind::mcpList, project.root, none),
        named(Wire::RequestKind::mcpRemove, project.root, [](Wire::Request &r) { r.name = u"fs"_s; }),
        named(Wire::RequestKind::files, project.root, none),
        named(Wire::RequestKind::filesIndex, project.root, none),
        named(Wire::RequestKind::scheduleSave, QString(),
              [&](Wire::Request &r) {
                  r.project.reset();
                  r.task = task;
              }),
    };
    const Wire::Event replaced = failed(project.root + u" is no longer the folder that was added to this Mac's "
                                                       u"projects: it was moved, or another folder took its place. If "
                                                       u"the folder there now is the project, remove the project and "
                                                       u"add it again."_s);
    for (const Wire::Request &request : requests) {
        SCOPED_TRACE(request.kind.toStdString() + " " + request.project.value_or(u"(task)"_s).toStdString());
        EXPECT_EQ(phoneAsks(request), (QList<Wire::Event>{replaced, done}));
    }
    for (const test::FakeRequest &asked : opencode.requests()) {
        const QString where = asked.queryValue(u"directory").value_or(QString());
        EXPECT_FALSE(where.startsWith(project.root)) << asked.target.toStdString();
    }

    // Put back, the same requests reach OpenCode again.
    ASSERT_TRUE(QFile::remove(project.root));
    ASSERT_EQ(::rename(QFile::encodeName(away).constData(), QFile::encodeName(project.root).constData()), 0);
    opencode.route("GET", u"/vcs"_s, test::FakeReply::json(QJsonObject{{u"branch"_s, u"main"_s}}));
    opencode.route("GET", u"/vcs/diff"_s, test::FakeReply::json(QJsonArray{}));
    EXPECT_EQ(kinds(phoneAsks(requests[0])), (QStringList{u"changes"_s, u"done"_s}));
    EXPECT_FALSE(opencode.requestsTo(u"/vcs/diff"_s).isEmpty());
}

TEST_F(FileRequestsTest, OnlyRootsOfTheProjectListAreServed)
{
    QDir().mkpath(home + u"/.ssh"_s);
    QFile key(home + u"/.ssh/id_ed25519"_s);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("PRIVATE");
    key.close();
    test::ProjectFolder opencodeProject;
    opencodeProject.write(u"o.txt"_s, "o");
    test::ProjectFolder stranger;
    stranger.write(u"s.txt"_s, "s");
    QDir().mkpath(home + u"/src/tool/.git"_s);
    QFile(home + u"/src/tool/t.txt"_s).open(QIODevice::WriteOnly);
    // A link to a known root names that root.
    QFile::link(project.root, home + u"/shortcut"_s);

    opencode.route("GET", u"/project"_s, test::FakeReply::json(QJsonArray{QJsonObject{
                                              {u"id"_s, u"p1"_s}, {u"worktree"_s, opencodeProject.root}}}));
    const struct {
        const char *name;
        QString root;
        QString path;
        bool served;
    } cases[] = {
        {"the home folder", home, u".ssh/id_ed25519"_s, false},
        {"its parent", u"/home"_s, u"alice/.ssh/id_ed25519"_s, false},
        {"a folder nobody added", stranger.root, u"s.txt"_s, false},
        {"one of OpenCode's projects", opencodeProject.root, u"o.txt"_s, true},
        {"a hand-added folder", project.root, u"README.md"_s, true},
        {"a discovered repository", u"~/src/tool"_s, u"t.txt"_s, true},
        {"a link to a known root", home + u"/shortcut"_s, u"README.md"_s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = phoneAsks(fileRequest(Wire::RequestKind::file, c.path, c.root));
        if (c.served) {
            EXPECT_EQ(kinds(answer), (QStringList{u"file"_s, u"done"_s}));
        } else {
            EXPECT_EQ(answer, (QList<Wire::Event>{failed(c.root + u" isn't one of this Mac's projects."_s), done}));
        }
    }

    // Nor can a foreign root be written, and OpenCode being away changes neither.
    Wire::Request write = fileRequest(Wire::RequestKind::fileSave, u"s.txt"_s, stranger.root);
    write.text = u"owned"_s;
    write.force = true;
    EXPECT_EQ(kinds(phoneAsks(write)), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(stranger.contents(u"s.txt"_s), "s");
    opencodeRuns = false;
    EXPECT_EQ(kinds(phoneAsks(write)), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(stranger.contents(u"s.txt"_s), "s");
    EXPECT_EQ(kinds(phoneAsks(fileRequest(Wire::RequestKind::file, u"README.md"_s))), (QStringList{u"file"_s, u"done"_s}));
    // A known folder since removed is told as missing, not as a stranger.
    const QString gone = home + u"/gone"_s;
    QDir().mkpath(gone);
    ASSERT_TRUE(folders.add(gone).ok());
    QDir(gone).removeRecursively();
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::files, QString(), gone)),
              (QList<Wire::Event>{failed(gone + u" isn't a folder on this Mac."_s), done}));
}

// File requests need no OpenCode: the projects it listed last stay served while it starts,
// restarts or fails, and after Kestrel restarts, until it lists them no more.
TEST_F(FileRequestsTest, OpenCodesLastProjectListStandsInWhileItIsAway)
{
    test::ProjectFolder opencodeProject;
    opencodeProject.write(u"o.txt"_s, "o");
    const QJsonArray listed{QJsonObject{{u"id"_s, u"p1"_s}, {u"worktree"_s, opencodeProject.root}}};
    opencode.route("GET", u"/project"_s, test::FakeReply::json(listed));
    // The sidebar's listing is where the list is usually learnt.
    ASSERT_EQ(kinds(phoneAsks(Wire::Request(Wire::RequestKind::projects))), (QStringList{u"projects"_s, u"done"_s}));
    const auto readsIt = [&] { return phoneAsks(fileRequest(Wire::RequestKind::file, u"o.txt"_s, opencodeProject.root)); };

    const struct {
        const char *name;
        bool runs;
        test::FakeReply answer;
    } away[] = {
        {"while OpenCode does not run", false, test::FakeReply::json(listed)},
        {"while it cannot list its projects", true, test::FakeReply::text("boom", 500)},
        {"while its answer never comes whole", true, test::FakeReply::drop()},
    };
    for (const auto &c : away) {
        SCOPED_TRACE(c.name);
        opencodeRuns = c.runs;
        opencode.route("GET", u"/project"_s, c.answer);
        EXPECT_EQ(kinds(readsIt()), (QStringList{u"file"_s, u"done"_s}));
    }

    // Kept on disk for the owner alone, and read back by the next launch.
    struct stat kept;
    ASSERT_EQ(::stat(QFile::encodeName(knownProjects.path()).constData(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_EQ(KnownProjects(knownProjects.path()).worktrees(), QStringList{opencodeProject.root});

    // Once OpenCode answers without it, the project is no longer one of this Mac's.
    opencodeRuns = true;
    opencode.route("GET", u"/project"_s, test::FakeReply::json(QJsonArray{}));
    EXPECT_EQ(readsIt(), (QList<Wire::Event>{failed(opencodeProject.root + u" isn't one of this Mac's projects."_s),
                                             done}));
    opencodeRuns = false;
    EXPECT_EQ(kinds(readsIt()), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_TRUE(KnownProjects(knownProjects.path()).worktrees().isEmpty());
}

TEST_F(FileRequestsTest, ProjectAddRefusesFoldersThatOpenTooMuch)
{
    QFile::link(u"/etc"_s, home + u"/etc-link"_s);
    const struct {
        QString typed;
        QString message;
    } cases[] = {
        {u"/"_s, u"/ is a system folder. Add the folder of one project instead."_s},
        {u"/etc/"_s, u"/etc is a system folder. Add the folder of one project instead."_s},
        {u"/usr"_s, u"/usr is a system folder. Add the folder of one project instead."_s},
        {u"/proc"_s, u"/proc is a system folder. Add the folder of one project instead."_s},
        {u"~/etc-link"_s, home + u"/etc-link is a system folder. Add the folder of one project instead."_s},
        {u"~"_s, home + u" is your home folder. Add the folder of one project instead."_s},
        {home + u"/"_s, home + u" is your home folder. Add the folder of one project instead."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        Wire::Request add(Wire::RequestKind::projectAdd);
        add.project = c.typed;
        EXPECT_EQ(phoneAsks(add), (QList<Wire::Event>{failed(c.message), done}));
    }
    EXPECT_EQ(folders.folders(), QStringList{project.root});
}

TEST_F(FileRequestsTest, AnAnswerNobodyReadsHoldsTheBudgetAndReadsPastItAreRefusedUntilItGoes)
{
    constexpr qint64 mib = 1024 * 1024;
    // Room for one read of the file while nothing else is held, and no more.
    env->requestBudget = std::make_shared<ByteBudget>(48 * mib);
    QByteArray noise(16 * mib, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    project.write(u"big.png"_s, noise);

    test::WireTestClient *unread = connect(phoneKey, u"Phone"_s, fileRequest(Wire::RequestKind::file, u"big.png"_s));
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !unread->events().isEmpty(); }));
    // From here on the client reads nothing: the answer stays with the server.
    QObject::disconnect(&unread->socket(), &QTcpSocket::readyRead, unread, nullptr);
    unread->socket().setReadBufferSize(4096);
    // Its line of some 22 MB is made and waits, counted but for the little the system's buffers
    // took of it.
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil(
        [&] { return env->requestBudget->used() >= 4 * mib && env->requestBudget->used() <= 24 * mib; },
        std::chrono::seconds(30)));

    // The file and a line made of it do not fit beside it: the read is refused before a byte
    // is read, as something that passes.
    const QList<Wire::Event> refused = phoneAsks(fileRequest(Wire::RequestKind::file, u"big.png"_s));
    ASSERT_EQ(kinds(refused), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(refused[0].transient, true);
    EXPECT_EQ(refused[0].text,
              u"big.png can't be sent right now: other large answers are still on their way. Try again in a moment."_s);
    EXPECT_LE(env->requestBudget->used(), env->requestBudget->limit());

    // Once the reader that never read has gone, the file is read and sent whole.
    unread->socket().abort();
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() == 0; }));
    const QList<Wire::Event> served = phoneAsks(fileRequest(Wire::RequestKind::file, u"big.png"_s));
    ASSERT_EQ(kinds(served), (QStringList{u"file"_s, u"done"_s}));
    ASSERT_TRUE(served[0].file && served[0].file->data);
    EXPECT_TRUE(*served[0].file->data == noise);
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() == 0; }));
}

// A file read over a punched stream whose path holds more than one piece of the answer a round
// trip: what the server hands the stream is bounded by what the stream has not sent yet, so its
// own window, not the piece, bounds what is in flight, even while a gap holds the
// acknowledgement back.
TEST_F(FileRequestsTest, AFileReadOverAPunchedStreamKeepsMoreThanAPieceInFlight)
{
    using namespace std::chrono_literals;
    constexpr qint64 mib = 1024 * 1024;
    QByteArray content(3 * mib, Qt::Uninitialized);
    QRandomGenerator(9).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    project.write(u"clip.mp4"_s, content);

    // 100 ms each way: a window of 1,024 packets a round trip is some 1.1 MB. One packet of the
    // answer is lost once the window has opened, and its gap holds the acknowledgement back for
    // a round trip and more.
    test::LossyLink link({0, 0, 100ms, 0ms});
    constexpr quint32 lost = 2000;
    bool dropped = false;
    bool repaired = false;
    link.drop = [&](int side, const QByteArray &bytes) {
        const auto packet = PunchPacket::decode(bytes, phoneKey);
        if (side != 1 || !packet || packet->kind != PunchPacket::Kind::data || packet->seq != lost)
            return false;
        repaired = dropped;
        return !std::exchange(dropped, true);
    };
    constexpr quint64 session = 0x60;
    auto served = std::make_unique<PunchTransport>(PunchTransport::Role::server, session,
                                                   test::LossyLink::endpoints[0], phoneKey, link.port(1), link.clock());
    PunchTransport *mac = served.get();
    PunchTransport phone(PunchTransport::Role::client, session, test::LossyLink::endpoints[1], phoneKey, link.port(0),
                         link.clock());
    QPointer<PunchTransport> macGuard(mac);
    link.receiver[1] = [&](const QByteArray &bytes, const PeerEndpoint &from) {
        if (const auto packet = PunchPacket::decode(bytes, phoneKey); packet && macGuard)
            mac->receive(*packet, from);
    };
    link.receiver[0] = [&](const QByteArray &bytes, const PeerEndpoint &from) {
        if (const auto packet = PunchPacket::decode(bytes, phoneKey))
            phone.receive(*packet, from);
    };
    mac->begin();
    server->accept(std::move(served));

    Wire::ClientHandshake reader(&phone, phoneKey, u"Phone"_s, fileRequest(Wire::RequestKind::file, u"clip.mp4"_s));
    QList<Wire::Event> events;
    bool ended = false;
    QObject::connect(&reader, &Wire::ClientHandshake::eventReceived, &reader,
                     [&](const Wire::Event &event) { events.append(event); });
    QObject::connect(&reader, &Wire::ClientHandshake::ended, &reader, [&] { ended = true; });
    reader.start(30s);
    qint64 mostInFlight = 0;
    const auto limit = link.timers.now() + 120s;
    while (!ended && link.timers.now() < limit) {
        QCoreApplication::processEvents();
        link.timers.advance(1ms);
        if (macGuard && dropped && !repaired)
            mostInFlight = std::max(mostInFlight, mac->heldBytes() - mac->unsentBytes());
    }
    ASSERT_TRUE(ended);
    ASSERT_EQ(kinds(events), (QStringList{u"ready"_s, u"file"_s, u"done"_s}));
    ASSERT_TRUE(events[1].file && events[1].file->data);
    EXPECT_TRUE(*events[1].file->data == content);
    EXPECT_GT(mostInFlight, 2 * Wire::ServerHandshake::sendPiece);
    stopServer(); // its link says fin on the way out, while the path is still there
}

} // namespace
} // namespace kestrel
