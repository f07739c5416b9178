#include "host/files/projectfiles_support.h"
#include "host/files/projectfileserver.h"
#include "host/server/savequeue.h"
#include "kit/core/background.h"
#include "kit/wire/largeline.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/serverhandshake.h"
#include "support/logcapture.h"
#include "support/punchlink.h"
#include "support/serverfixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

    // A save as a phone writes it by hand from the request's fields (kind, project, path, text,
    // version), with the text given as JSON.
    QByteArray phoneSaveLine(const QString &path, const QByteArray &textJson, const QString &version) const
    {
        const auto quoted = [](const QString &value) {
            return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
        };
        return "{\"kind\":\"file.save\",\"project\":" + quoted(project.root) + ",\"path\":" + quoted(path)
               + ",\"text\":" + textJson + ",\"version\":" + quoted(version) + "}";
    }

    test::WireTestClient *phoneSends(const QByteArray &line)
    {
        return connect(phoneKey, u"Phone"_s, std::nullopt, [&](test::WireTestClient &c) { c.rawRequest = line; });
    }

    static QString sha256(const QByteArray &bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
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

// Two phones save the file they both opened at one version, at the same moment: one save
// wins, the other hears of the conflict, and the winner's text is what the file holds.
TEST_F(FileRequestsTest, TwoSavesFromOneVersionAtOnceLeaveOneWinnerAndOneConflict)
{
    int conflicts = 0;
    for (const qsizetype size : {10, 100, 10240}) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            SCOPED_TRACE(testing::Message() << size << " bytes, attempt " << attempt);
            const QByteArray base = QByteArray::number(attempt).leftJustified(size, 'o');
            project.write(u"race.txt"_s, base);
            const QByteArray texts[2] = {QByteArray(size, 'a'), QByteArray(size, 'b')};
            test::WireTestClient *phones[2];
            for (int i = 0; i < 2; ++i)
                phones[i] = phoneSends(phoneSaveLine(u"race.txt"_s, '"' + texts[i] + '"', sha256(base)));
            for (test::WireTestClient *phone : phones)
                ASSERT_TRUE(phone->waitFinished());
            int winner = -1;
            for (int i = 0; i < 2; ++i) {
                const QList<Wire::Event> events = answer(*phones[i]);
                ASSERT_EQ(events.size(), 2);
                if (events[0].is(Wire::EventKind::file)) {
                    ASSERT_EQ(winner, -1) << "both saves succeeded";
                    winner = i;
                } else {
                    EXPECT_EQ(events[0].conflict, true) << events[0].text.value_or(QString()).toStdString();
                    ++conflicts;
                }
            }
            ASSERT_NE(winner, -1);
            EXPECT_EQ(project.contents(u"race.txt"_s), texts[winner]);
        }
    }
    EXPECT_EQ(conflicts, 90);
}

// A burst of saves to one file waits its turns as requests, not as background threads: while
// the file's turn is held, twice as many saves as the pool has threads wait with none of its
// threads taken, a listing is answered meanwhile, and once the turn goes every save is answered.
TEST_F(FileRequestsTest, SavesWaitingForOneFileHoldNoBackgroundThread)
{
    SaveQueue &queue = SaveQueue::shared();
    const QString file = ProjectFileServer::expandRoot(project.root, home) + QChar(0) + u"README.md"_s;
    auto held = std::make_unique<SaveQueue::Turn>(&queue, file);
    ASSERT_TRUE(queue.enter(file).await_ready()) << "the file's turn is free at first";
    const int saves = backgroundPool().maxThreadCount() * 2;
    std::vector<test::WireTestClient *> phones;
    for (int i = 0; i < saves; ++i) {
        Wire::Request save = fileRequest(Wire::RequestKind::fileSave, u"README.md"_s);
        save.text = u"save "_s + QString::number(i) + u'\n';
        save.force = true;
        phones.push_back(connect(phoneKey, u"Phone"_s, save));
    }
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return queue.waitingCount() == saves; }, std::chrono::seconds(30)))
        << queue.waitingCount() << " of " << saves << " saves waiting";
    EXPECT_EQ(backgroundPool().activeThreadCount(), 0);
    EXPECT_EQ(kinds(phoneAsks(fileRequest(Wire::RequestKind::files, QString()))), (QStringList{u"files"_s, u"done"_s}));
    for (test::WireTestClient *phone : phones)
        EXPECT_FALSE(phone->finishedAfterDone());

    held.reset();
    for (test::WireTestClient *phone : phones) {
        ASSERT_TRUE(phone->waitFinished());
        EXPECT_EQ(kinds(answer(*phone)), (QStringList{u"file"_s, u"done"_s}));
    }
    EXPECT_EQ(queue.waitingCount(), 0);
    EXPECT_TRUE(project.contents(u"README.md"_s).startsWith("save "));
}

// Writes a file in place, as an editor or an agent does, the moment a save's temporary shows
// up beside it.
class InPlaceWriter {
public:
    InPlaceWriter(const QString &file, QByteArray text) : m_file(QFile::encodeName(file)), m_text(std::move(text))
    {
        m_watch = ::inotify_init1(IN_CLOEXEC);
        EXPECT_GE(m_watch, 0);
        EXPECT_GE(::inotify_add_watch(m_watch, QFile::encodeName(QFileInfo(file).path()).constData(), IN_CREATE), 0);
        EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { run(); });
    }

    ~InPlaceWriter()
    {
        finish();
        ::close(m_watch);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }

    // Whether it wrote, once it has stopped.
    bool finish()
    {
        if (m_thread.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        return m_wrote;
    }

private:
    void run()
    {
        const QByteArray prefix = '.' + QFileInfo(QFile::decodeName(m_file)).fileName().toUtf8() + ".kestrel-";
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd waits[2] = {{m_watch, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // A temporary seen late is still written after: the stop waits for the events before it.
            if (::poll(waits, 2, 20000) <= 0 || !(waits[0].revents & POLLIN))
                return;
            const ssize_t got = ::read(m_watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0 || !QByteArray(static_cast<const char *>(event->name)).startsWith(prefix))
                    continue;
                const int fd = ::open(m_file.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                m_wrote = fd >= 0 && ::write(fd, m_text.constData(), size_t(m_text.size())) == m_text.size();
                ::close(fd);
                return;
            }
        }
    }

    QByteArray m_file;
    QByteArray m_text;
    int m_watch = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    bool m_wrote = false;
};

// The file is written in place while a save's temporary is being written: the save must not
// then replace it. Whichever comes first, the edit made on the Mac is what the file holds.
TEST_F(FileRequestsTest, AnEditMadeInPlaceWhileASaveIsWrittenIsKept)
{
    int conflicts = 0;
    for (const qsizetype size : {100, 1 << 20}) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            SCOPED_TRACE(testing::Message() << size << " bytes, attempt " << attempt);
            const QByteArray base(size, 'o');
            project.write(u"edited.txt"_s, base);
            // The same size as before, so that only the bytes and the times tell.
            const QByteArray theirs = QByteArray::number(attempt).leftJustified(size, 't');
            InPlaceWriter editor(project.at(u"edited.txt"_s), theirs);
            test::WireTestClient *phone =
                phoneSends(phoneSaveLine(u"edited.txt"_s, '"' + QByteArray(size, 'p') + '"', sha256(base)));
            ASSERT_TRUE(phone->waitFinished());
            ASSERT_TRUE(editor.finish());
            const QList<Wire::Event> events = answer(*phone);
            ASSERT_EQ(events.size(), 2);
            if (events[0].is(Wire::EventKind::failed)) {
                EXPECT_EQ(events[0].conflict, true) << events[0].text.value_or(QString()).toStdString();
                ++conflicts;
            }
            EXPECT_TRUE(project.contents(u"edited.txt"_s) == theirs) << "the edit on the Mac was lost";
        }
    }
    // The edit came while the save was under way, and the save heard of it.
    EXPECT_GT(conflicts, 0);
}

// What no file can hold is refused with words, and the file is left as it was.
TEST_F(FileRequestsTest, ASaveWhoseTextHoldsALoneSurrogateIsAnsweredAndLeavesTheFile)
{
    for (const QByteArray &text : {QByteArray(R"("ab\ud800cd")"), QByteArray(R"("\udc00")"), QByteArray(R"("x\ud83d")")}) {
        SCOPED_TRACE(text.toStdString());
        test::WireTestClient *phone = phoneSends(phoneSaveLine(u"README.md"_s, text, sha256("# hi\n")));
        ASSERT_TRUE(phone->waitFinished());
        const QList<Wire::Event> events = answer(*phone);
        ASSERT_EQ(kinds(events), (QStringList{u"failed"_s, u"done"_s}));
        EXPECT_EQ(events[0].text,
                  u"README.md wasn't saved: the text holds a lone surrogate, which no UTF-8 file can."_s);
        EXPECT_EQ(project.contents(u"README.md"_s), "# hi\n");
    }
    // Nor can a name hold one: encoded, it would name another file, which is there.
    project.write(u"a\ufffd.txt"_s, "kept\n");
    const QByteArray root = QJsonDocument(QJsonArray{project.root}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
    const struct {
        QByteArray path;
        QString shown;
    } names[] = {{R"(a\udc01.txt)", u"a\ufffd.txt"_s}, {R"(\ud83d\ude00/a\ud800.txt)", u"\U0001F600/a\ufffd.txt"_s}};
    for (const auto &name : names) {
        for (const QByteArray kind : {"file", "file.save", "files"}) {
            SCOPED_TRACE(kind.toStdString() + ' ' + name.path.toStdString());
            test::WireTestClient *phone = phoneSends(R"({"kind":")" + kind + R"(","project":)" + root + R"(,"path":")"
                                                     + name.path + R"(","text":"lost\n"})");
            ASSERT_TRUE(phone->waitFinished());
            EXPECT_EQ(answer(*phone),
                      (QList<Wire::Event>{failed(name.shown + u" can't name a file: it holds a lone surrogate."_s), done}));
        }
    }
    EXPECT_EQ(project.contents(u"a\ufffd.txt"_s), "kept\n");

    // A pair is a character like any other.
    test::WireTestClient *phone = phoneSends(phoneSaveLine(u"README.md"_s, R"("\ud83d\ude00")", sha256("# hi\n")));
    ASSERT_TRUE(phone->waitFinished());
    EXPECT_EQ(kinds(answer(*phone)), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(project.contents(u"README.md"_s), "\xf0\x9f\x98\x80");
}

// A name that isn't UTF-8 can't be spelled on the wire: it is listed, its stray bytes shown as
// U+FFFD, and opening or saving it by that name says why it can't be, where it said the file
// was gone. A name that holds U+FFFD itself is a name like any other.
TEST_F(FileRequestsTest, ANameThatIsNotUtf8IsToldAsSuchWhenOpened)
{
    const QByteArray folder = QFile::encodeName(project.root);
    // By the system's calls: Qt's own names go through UTF-8 and back.
    const auto make = [&](const QByteArray &relative, const QByteArray &bytes) {
        const int fd = ::open(QByteArray(folder + '/' + relative).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
    };
    const auto contents = [&](const QByteArray &relative) {
        QByteArray bytes(256, '\0');
        const int fd = ::open(QByteArray(folder + '/' + relative).constData(), O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : ::read(fd, bytes.data(), size_t(bytes.size()));
        ::close(fd);
        return got < 0 ? QByteArray() : bytes.left(got);
    };
    ASSERT_EQ(::mkdir(QByteArray(folder + "/d\xe9j\xe0").constData(), 0755), 0);
    make("caf\xe9.txt", "latin-1 name\n");
    make("d\xe9j\xe0/inner.txt", "inside a latin-1 folder\n");
    make("real\xef\xbf\xbd.txt", "a replacement character of its own\n");

    const QString cafe = u"caf\ufffd.txt"_s;
    const QString inner = u"d\ufffdj\ufffd/inner.txt"_s;
    const QString replacement = u"real\ufffd.txt"_s;
    auto listed = phoneAsks(fileRequest(Wire::RequestKind::files));
    ASSERT_EQ(kinds(listed), (QStringList{u"files"_s, u"done"_s}));
    QStringList names;
    for (const FileEntry &entry : *listed.first().entries)
        names.append(entry.path);
    EXPECT_TRUE(names.contains(cafe) && names.contains(u"d\ufffdj\ufffd"_s) && names.contains(replacement)) << names.join(u' ').toStdString();

    const auto unspellable = [](const QString &path) {
        return failed(path + u" has a name that isn't UTF-8, so it can't be opened from another device. Rename it on "
                             "this Mac to open it."_s);
    };
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::file, cafe)), (QList<Wire::Event>{unspellable(cafe), done}));
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::file, inner)), (QList<Wire::Event>{unspellable(inner), done}));
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::files, u"d\ufffdj\ufffd"_s)),
              (QList<Wire::Event>{unspellable(u"d\ufffdj\ufffd"_s), done}));
    Wire::Request save = fileRequest(Wire::RequestKind::fileSave, cafe);
    save.text = u"lost?\n"_s;
    EXPECT_EQ(phoneAsks(save), (QList<Wire::Event>{unspellable(cafe), done}));
    EXPECT_EQ(contents("caf\xe9.txt"), "latin-1 name\n");
    EXPECT_EQ(contents("caf\xef\xbf\xbd.txt"), QByteArray()) << "a file of the shown name was made";

    auto read = phoneAsks(fileRequest(Wire::RequestKind::file, replacement));
    ASSERT_EQ(kinds(read), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(read.first().file->text, u"a replacement character of its own\n"_s);
    // Gone is gone, whatever its name holds.
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::file, u"gone\ufffd.txt"_s)),
              (QList<Wire::Event>{failed(u"gone\ufffd.txt doesn't exist on this Mac any more."_s), done}));
}

// An open file followed on disk: the client sees it again whenever it changes, however it was
// written, is told when it goes (marked missing), and may put it back with a save that makes it
// anew. The watch's answer never ends while the file changes.
TEST_F(FileRequestsTest, AWatchedFileComesAgainAtEachChangeAndIsToldWhenItGoes)
{
    const FileContent opened = *phoneAsks(fileRequest(Wire::RequestKind::file, u"src/main.c"_s)).first().file;
    Wire::Request watch = fileRequest(Wire::RequestKind::fileWatch, u"src/main.c"_s);
    watch.version = opened.version;
    test::WireTestClient *client = connect(phoneKey, u"Phone"_s, watch);
    const auto seen = [client] { return answer(*client); };
    const auto waitFor = [&](qsizetype count) {
        return test::FakeOpenCodeServer::waitUntil([&] { return seen().size() >= count; });
    };

    const struct {
        const char *name;
        std::function<void()> change;
        QString text;
    } changes[] = {
        {"appended in place",
         [this] {
             QFile file(project.at(u"src/main.c"_s));
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("int more;\n");
         },
         u"int main;\nint more;\n"_s},
        {"replaced through a rename, as editors save",
         [this] {
             project.write(u"src/.main.c.swp"_s, "replaced\n");
             ASSERT_EQ(std::rename(QFile::encodeName(project.at(u"src/.main.c.swp"_s)).constData(),
                                   QFile::encodeName(project.at(u"src/main.c"_s)).constData()),
                       0);
         },
         u"replaced\n"_s},
    };
    qsizetype expected = 0;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        c.change();
        ASSERT_TRUE(waitFor(++expected));
        const Wire::Event event = seen().constLast();
        ASSERT_EQ(event.kind, u"file"_s);
        EXPECT_EQ(event.file->text, c.text);
        EXPECT_EQ(event.file->version,
                  QString::fromLatin1(QCryptographicHash::hash(c.text.toUtf8(), QCryptographicHash::Sha256).toHex()));
    }
    const QString lastVersion = *seen().constLast().file->version;

    ASSERT_TRUE(QFile::remove(project.at(u"src/main.c"_s)));
    ASSERT_TRUE(waitFor(++expected));
    Wire::Event gone = seen().constLast();
    EXPECT_EQ(gone.kind, u"failed"_s);
    EXPECT_EQ(gone.text, u"src/main.c doesn't exist on this Mac any more."_s);
    EXPECT_EQ(gone.missing, true);

    // A save as before finds it missing, and says so in a way the client can tell.
    Wire::Request save = fileRequest(Wire::RequestKind::fileSave, u"src/main.c"_s);
    save.text = u"mine\n"_s;
    save.version = lastVersion;
    const QList<Wire::Event> refused = phoneAsks(save);
    ASSERT_EQ(kinds(refused), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(refused.first().missing, true);
    EXPECT_EQ(refused.first().conflict, std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(project.at(u"src/main.c"_s)));

    save.create = true;
    const QList<Wire::Event> anew = phoneAsks(save);
    ASSERT_EQ(kinds(anew), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(anew.first().file->text, u"mine\n"_s);
    EXPECT_EQ(project.contents(u"src/main.c"_s), "mine\n");
    ASSERT_TRUE(waitFor(++expected)) << "the watch sees it come back";
    EXPECT_EQ(seen().constLast().kind, u"file"_s);
    EXPECT_EQ(seen().constLast().file->text, u"mine\n"_s);

    // Back and still there: a save that would make it anew meets the file as any save does.
    save.text = u"stale\n"_s;
    const QList<Wire::Event> again = phoneAsks(save);
    ASSERT_EQ(kinds(again), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_EQ(again.first().conflict, true);
    EXPECT_EQ(project.contents(u"src/main.c"_s), "mine\n");
    EXPECT_FALSE(kinds(seen()).contains(u"done"_s)) << "a watch answers for as long as its link lasts";
    EXPECT_FALSE(client->finishedAfterDone());
}

TEST_F(FileRequestsTest, AFileMadeAnewNeedsItsFolderAndAWatchOfNoFileEndsAtOnce)
{
    const struct {
        const char *name;
        QString path;
        QString text;
    } refusals[] = {
        {"its folder is gone too", u"gone/a.txt"_s, u"gone doesn't exist on this Mac any more."_s},
        {"inside .git", u".git/new"_s, u".git/new is inside .git, which only git should write."_s},
        {"outside", u"../new.txt"_s, u"../new.txt is outside the project."_s},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        Wire::Request save = fileRequest(Wire::RequestKind::fileSave, c.path);
        save.text = u"x"_s;
        save.create = true;
        const QList<Wire::Event> refused = phoneAsks(save);
        ASSERT_EQ(kinds(refused), (QStringList{u"failed"_s, u"done"_s}));
        EXPECT_EQ(refused.first().text, c.text);
    }
    EXPECT_FALSE(QFileInfo::exists(project.at(u"gone"_s)));

    Wire::Request save = fileRequest(Wire::RequestKind::fileSave, u"notes.txt"_s);
    save.text = u"new\n"_s;
    save.create = true;
    ASSERT_EQ(kinds(phoneAsks(save)), (QStringList{u"file"_s, u"done"_s}));
    EXPECT_EQ(project.contents(u"notes.txt"_s), "new\n");
    EXPECT_EQ(QFileInfo(project.at(u"notes.txt"_s)).permissions() & QFileDevice::WriteOther, 0);
    EXPECT_EQ(QDir(project.at(QString())).entryList(QDir::Hidden | QDir::Files).filter(u"kestrel"_s), QStringList{})
        << "no temporary left beside it";

    Wire::Event nothing = failed(u"nothing.txt doesn't exist on this Mac any more."_s);
    nothing.missing = true;
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::fileWatch, u"nothing.txt"_s)), (QList<Wire::Event>{nothing, done}));
    EXPECT_EQ(phoneAsks(fileRequest(Wire::RequestKind::fileWatch, u"../out.txt"_s)),
              (QList<Wire::Event>{failed(u"../out.txt is outside the project."_s), done}));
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

// Folders that lead elsewhere without the project's own path changing: a subfolder that is a
// link to a working copy outside, and a project inside a working copy moved into another one
// and linked back from its path. No request reads, lists or runs anything there, nor hands the
// folder to OpenCode.
TEST_F(FileRequestsTest, AFolderThatLeadsIntoAnotherRepositoryIsHandedToNothing)
{
    const QString outside = home + u"/out"_s;
    QDir().mkpath(outside);
    test::runGit({u"init"_s, u"-q"_s}, outside);
    const QString link = project.root + u"/lnk"_s;
    ASSERT_TRUE(QFile::link(outside, link));
    const QString outer = home + u"/la/repo"_s;
    const QString nested = outer + u"/p"_s;
    QDir().mkpath(nested);
    QFile inside(nested + u"/a.txt"_s);
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("inside\n");
    inside.close();
    test::runGit({u"init"_s, u"-q"_s}, outer);
    ASSERT_TRUE(folders.add(nested).ok());
    ASSERT_EQ(kinds(phoneAsks(fileRequest(Wire::RequestKind::files, QString(), nested))),
              (QStringList{u"files"_s, u"done"_s}));
    const QString moved = outside + u"/p"_s;
    ASSERT_EQ(::rename(QFile::encodeName(nested).constData(), QFile::encodeName(moved).constData()), 0);
    ASSERT_TRUE(QFile::link(moved, nested));
    opencode.clearRequests();

    const auto named = [](Wire::RequestKind kind, const QString &folder, const QString &path = QString()) {
        Wire::Request request(kind);
        request.project = folder;
        if (!path.isNull())
            request.path = path;
        if (kind == Wire::RequestKind::prompt)
            request.text = u"Hello"_s;
        return request;
    };
    const QString linkOutside = link + u" is outside the project."_s;
    const QString nestedReplaced = nested + u" is no longer the folder that was added to this Mac's projects: it was "
                                            u"moved, or another folder took its place. If the folder there now is "
                                            u"the project, remove the project and add it again."_s;
    const struct {
        Wire::Request request;
        QString refusal;
    } cases[] = {
        {named(Wire::RequestKind::changes, link), linkOutside},
        {named(Wire::RequestKind::prompt, link), linkOutside},
        {named(Wire::RequestKind::mcpList, link), linkOutside},
        {named(Wire::RequestKind::files, project.root, u"lnk"_s), u"lnk is outside the project."_s},
        {named(Wire::RequestKind::changes, nested), nestedReplaced},
        {named(Wire::RequestKind::prompt, nested), nestedReplaced},
        {named(Wire::RequestKind::files, nested), nestedReplaced},
        {named(Wire::RequestKind::filesIndex, nested), nestedReplaced},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.kind.toStdString() + " " + c.request.project->toStdString());
        EXPECT_EQ(phoneAsks(c.request), (QList<Wire::Event>{failed(c.refusal), done}));
    }
    for (const test::FakeRequest &asked : opencode.requests()) {
        const QString where = asked.queryValue(u"directory").value_or(QString());
        EXPECT_TRUE(where.isEmpty()) << asked.target.toStdString();
    }
}

// The advice a replaced root's refusal gives can be followed over the wire: removing the
// project, and adding the folder there now afresh, are not refused, and the folder added anew is
// the one served from then on.
TEST_F(FileRequestsTest, AReplacedRootCanBeRemovedAndAddedAgain)
{
    const QString other = home + u"/other"_s;
    QDir().mkpath(other);
    QFile marker(other + u"/new.txt"_s);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("new\n");
    marker.close();
    ASSERT_EQ(kinds(phoneAsks(fileRequest(Wire::RequestKind::files))), (QStringList{u"files"_s, u"done"_s}));
    ASSERT_EQ(::rename(QFile::encodeName(project.root).constData(),
                       QFile::encodeName(project.root + u".away"_s).constData()), 0);
    ASSERT_TRUE(QFile::link(other, project.root));
    ASSERT_EQ(kinds(phoneAsks(fileRequest(Wire::RequestKind::files))), (QStringList{u"failed"_s, u"done"_s}));

    Wire::Request remove(Wire::RequestKind::projectRemove);
    remove.project = project.root;
    EXPECT_EQ(kinds(phoneAsks(remove)), (QStringList{u"projects"_s, u"done"_s}));
    EXPECT_FALSE(folders.folders().contains(project.root));
    Wire::Request add(Wire::RequestKind::projectAdd);
    add.project = project.root;
    EXPECT_EQ(kinds(phoneAsks(add)), (QStringList{u"projects"_s, u"done"_s}));

    const auto listed = phoneAsks(fileRequest(Wire::RequestKind::files));
    ASSERT_EQ(kinds(listed), (QStringList{u"files"_s, u"done"_s}));
    ASSERT_EQ(listed.first().entries->size(), 1);
    EXPECT_EQ(listed.first().entries->at(0).name, u"new.txt"_s);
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
    ASSERT_EQ(::stat(QFile::encodeName(knownProjects->path()).constData(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_EQ(KnownProjects(knownProjects->path()).worktrees(), QStringList{opencodeProject.root});

    // Once OpenCode answers without it, the project is no longer one of this Mac's.
    opencodeRuns = true;
    opencode.route("GET", u"/project"_s, test::FakeReply::json(QJsonArray{}));
    EXPECT_EQ(readsIt(), (QList<Wire::Event>{failed(opencodeProject.root + u" isn't one of this Mac's projects."_s),
                                             done}));
    opencodeRuns = false;
    EXPECT_EQ(kinds(readsIt()), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_TRUE(KnownProjects(knownProjects->path()).worktrees().isEmpty());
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

TEST_F(FileRequestsTest, ManyUnreadLargeAnswersAtOnceEachEndInTheFileOrTheRefusalNeverInASilentClose)
{
    constexpr qint64 mib = 1024 * 1024;
    constexpr int links = 12;
    // A text answer holds its text twice over and its line up to six times: room for all the
    // reads of its bytes is room for a few of the answers only.
    env->requestBudget = std::make_shared<ByteBudget>(64 * mib);
    QByteArray text(3 * mib, 'a');
    for (qsizetype at = 80; at < text.size(); at += 81)
        text[at] = '\n';
    project.write(u"big.txt"_s, text);

    std::vector<test::WireTestClient *> clients;
    for (int i = 0; i < links; ++i)
        clients.push_back(connect(phoneKey, u"Phone"_s, fileRequest(Wire::RequestKind::file, u"big.txt"_s),
                                  [](test::WireTestClient &c) { c.holdOffAfterRequest = true; }));
    // Every link has the start of its answer (or its end), and what they hold is within the budget.
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](auto *c) {
                return c->phase() == test::WireTestClient::Phase::finished
                       || (c->phase() == test::WireTestClient::Phase::streaming && c->socket().bytesAvailable() > 0);
            });
        },
        std::chrono::seconds(30)));
    EXPECT_LE(env->requestBudget->used(), env->requestBudget->limit());
    int files = 0;
    int refused = 0;
    for (test::WireTestClient *client : clients) {
        client->resumeReading();
        ASSERT_TRUE(client->waitFinished(std::chrono::seconds(30)));
        EXPECT_FALSE(client->closedByServer());
        const QList<Wire::Event> events = answer(*client);
        if (kinds(events) == QStringList{u"file"_s, u"done"_s}) {
            ASSERT_TRUE(events[0].file && events[0].file->text);
            EXPECT_EQ(events[0].file->text->size(), ProjectFileServer::textByteLimit);
            ++files;
            continue;
        }
        ASSERT_EQ(kinds(events), (QStringList{u"failed"_s, u"done"_s}));
        EXPECT_EQ(events[0].transient, true);
        EXPECT_EQ(events[0].text, u"big.txt can't be sent right now: other large answers are still on their way. "
                                  u"Try again in a moment."_s);
        ++refused;
    }
    EXPECT_GE(files, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(files + refused, links);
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
