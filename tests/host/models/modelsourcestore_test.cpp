#include "host/models/modelsourcestore.h"

#include "host/opencode/opencodehttp.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "support/await.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"
#include "support/modelendpoint.h"
#include "support/printers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::FakeReply;
using test::ModelEndpoint;
using AutoCheck = ModelSourceStore::AutoCheck;

QJsonArray listing(std::initializer_list<const char *> ids)
{
    QJsonArray out;
    for (const char *id : ids)
        out.append(QJsonObject{{u"id"_s, QString::fromUtf8(id)}, {u"max_model_len"_s, 32768}});
    return out;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class ModelSourceStoreTest : public ::testing::Test {
protected:
    // `session` stands in for the fixture's own when given.
    ModelSourceStore &make(OpenCodeHttp *session = nullptr)
    {
        ModelSourceStore::Environment env;
        env.settings = &settings;
        env.keychain = &keychain;
        env.configPath = configPath;
        env.timers = &timers;
        env.now = [this] { return now(); };
        env.http = session ? session : &http;
        store = std::make_unique<ModelSourceStore>(std::move(env));
        return *store;
    }

    Date now() const { return Date{start.sinceReference + double(timers.now().count()) / 1000.0}; }

    static ModelSource source(const QString &providerID, const QString &baseURL, std::optional<QString> key = std::nullopt)
    {
        ModelSource s;
        s.providerID = providerID;
        s.name = providerID;
        s.baseURL = baseURL;
        s.apiKey = std::move(key);
        return s;
    }

    // Stores the source and returns it as stored.
    ModelSource add(const ModelSource &candidate)
    {
        EXPECT_EQ(store->upsert(candidate), std::nullopt);
        return store->sources().last();
    }

    void check() { QCoro::waitFor(store->checkAll()); }

    QStringList keptAside()
    {
        settings.sync();
        return QSettings(settings.filePath(), QSettings::IniFormat).allKeys().filter(u"modelSources.unreadable"_s);
    }

    QJsonArray storedList() { return QJsonDocument::fromJson(settings.data(u"modelSources"_s).value_or("")).array(); }

    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    MemoryKeychain keychain;
    test::ManualTimers timers;
    const Date start{800000000};
    const QString configPath = dir.filePath(u"opencode/opencode.json"_s);
    OpenCodeHttp http;
    std::unique_ptr<ModelSourceStore> store;
};

TEST_F(ModelSourceStoreTest, ReadsTheAutoCheckSetting)
{
    struct Case {
        std::optional<QString> stored;
        AutoCheck expected;
    };
    const Case cases[] = {
        {std::nullopt, AutoCheck::launch}, {u"weekly"_s, AutoCheck::launch}, {u"Hourly"_s, AutoCheck::launch},
        {u""_s, AutoCheck::launch},        {u"off"_s, AutoCheck::off},       {u"daily"_s, AutoCheck::daily},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.value_or(u"(none)"_s).toStdString());
        if (c.stored)
            settings.setString(u"modelSources.autoCheck"_s, *c.stored);
        else
            settings.remove(u"modelSources.autoCheck"_s);
        EXPECT_EQ(make().autoCheck(), c.expected);
    }
}

TEST_F(ModelSourceStoreTest, MovesStoredKeysIntoTheKeyStore)
{
    settings.setData(u"modelSources"_s,
                     R"([{"id": "A", "providerID": "a", "name": "", "baseURL": "http://h/v1", "apiKey": "sk-a"},
                         {"id": "B", "providerID": "b", "name": "", "baseURL": "http://h/v1"}])");
    ASSERT_TRUE(keychain.write(u"model-sources"_s, u"B"_s, "sk-b").ok());
    make();
    ASSERT_EQ(store->sources().size(), 2);
    EXPECT_EQ(store->sources().at(0).apiKey, u"sk-a"_s);
    EXPECT_EQ(store->sources().at(1).apiKey, u"sk-b"_s);
    EXPECT_EQ(keychain.read(u"model-sources"_s, u"A"_s).value(), std::optional<QByteArray>("sk-a"));
    EXPECT_FALSE(settings.data(u"modelSources"_s)->contains("sk-"));
    EXPECT_EQ(storedList().size(), 2);
}

TEST_F(ModelSourceStoreTest, KeepsUnreadableStoredSourcesAside)
{
    struct Case {
        const char *name;
        QByteArray stored;
        qsizetype loaded;
        QByteArray keptAside;
    };
    const Case cases[] = {
        {"not a list", R"({"id": "A"})", 0, R"({"id": "A"})"},
        {"one bad entry", R"([{"id": "A", "providerID": "a", "name": "", "baseURL": "http://h/v1"}, {"id": "B"}, 7])", 1,
         R"([{"id":"B"},7])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &key : keptAside())
            settings.remove(key);
        settings.setData(u"modelSources"_s, c.stored);
        test::LogCapture log;
        make();
        EXPECT_EQ(store->sources().size(), c.loaded);
        const QStringList aside = keptAside();
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(settings.data(aside.first()), c.keptAside);
        EXPECT_TRUE(log.contains(u"kept under"_s));

        // The next change of the list does not lose what was kept aside.
        add(source(u"new"_s, u"http://h/v1"_s));
        EXPECT_EQ(settings.data(aside.first()), c.keptAside);
        store->remove(store->sources().last().id);
    }
}

TEST_F(ModelSourceStoreTest, UpsertTrimsValidatesAndKeepsProviderIdsApart)
{
    make();
    const ModelSource vllm = add(source(u" vllm "_s, u" http://localhost:8000/v1 "_s, u" sk-1\n"_s));
    EXPECT_EQ(vllm.providerID, u"vllm"_s);
    EXPECT_EQ(vllm.baseURL, u"http://localhost:8000/v1"_s);
    EXPECT_EQ(vllm.apiKey, u"sk-1"_s);
    EXPECT_EQ(vllm.created, start);
    EXPECT_EQ(vllm.id.size(), 36);
    EXPECT_EQ(vllm.id, vllm.id.toUpper());

    EXPECT_EQ(store->upsert(source(u"vllm"_s, u"http://other/v1"_s)),
              u"Another source already uses the provider id \"vllm\"."_s);
    EXPECT_EQ(store->upsert(source(u"bad id"_s, u"http://other/v1"_s)), u"The provider id can't contain slashes or spaces."_s);
    EXPECT_EQ(store->upsert(source(u"k"_s, u"http://other/v1"_s, u"sk\r\nX-Injected: 1"_s)),
              u"The API key can't contain control characters."_s);
    add(source(u"VLLM"_s, u"http://other/v1"_s));
    EXPECT_EQ(store->sources().size(), 2);

    // Saved again as itself: no collision, its first creation kept.
    timers.advance(10s);
    ModelSource edited = vllm;
    edited.name = u"Renamed"_s;
    EXPECT_EQ(store->upsert(edited), std::nullopt);
    EXPECT_EQ(store->sources().first().created, start);
    EXPECT_EQ(store->sources().first().name, u"Renamed"_s);

    // The key is only in the key store.
    EXPECT_FALSE(contents(settings.filePath()).contains("sk-1"));
    EXPECT_EQ(keychain.read(u"model-sources"_s, vllm.id).value(), std::optional<QByteArray>("sk-1"));
}

TEST_F(ModelSourceStoreTest, ReportsAKeyItCouldNotStore)
{
    make();
    ModelSource candidate = source(u"a"_s, u"http://h/v1"_s, u"sk-a"_s);
    candidate.id = u"FIXED"_s;
    keychain.setFailure(u"model-sources"_s, u"FIXED"_s, KeychainError{13, u"Permission denied"_s});
    const auto message = store->upsert(candidate);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->contains(u"Permission denied"_s));
    EXPECT_FALSE(contents(settings.filePath()).contains("sk-a")) << "a key that the key store refused never goes to the settings";
}

TEST_F(ModelSourceStoreTest, ChecksEachEnabledSourceAndRecordsWhatItFound)
{
    ModelEndpoint refusing(u"sk-right"_s);
    ModelEndpoint open;
    open.setModels(listing({"m1", "m2"}));
    make();
    const ModelSource first = add(source(u"first"_s, refusing.baseURL(), u"sk-wrong"_s));
    const ModelSource second = add(source(u"second"_s, open.bareBaseURL(), u"none"_s));
    ModelSource off = add(source(u"off"_s, open.baseURL()));
    store->setEnabled(off.id, false);

    test::LogCapture log;
    timers.advance(5s);
    check();
    ASSERT_EQ(store->sources().size(), 3);
    EXPECT_EQ(store->sources().at(0).lastError, u"The endpoint answered HTTP 401."_s);
    EXPECT_EQ(store->sources().at(0).lastModelCount, std::nullopt);
    EXPECT_EQ(store->sources().at(0).lastChecked, now());
    EXPECT_EQ(store->sources().at(1).lastError, std::nullopt);
    EXPECT_EQ(store->sources().at(1).lastModelCount, 2);
    EXPECT_EQ(store->sources().at(2).lastChecked, std::nullopt) << "a source switched off is not asked";
    ASSERT_EQ(store->pending().size(), 1);
    EXPECT_EQ(store->pending().first().providerID, u"second"_s);
    EXPECT_TRUE(store->pending().first().isNewProvider);
    EXPECT_EQ(store->lastCheck(), now());
    EXPECT_FALSE(store->checking());

    ASSERT_EQ(refusing.listingRequests().size(), 1);
    EXPECT_EQ(refusing.listingRequests().first().header("authorization"), QByteArray("Bearer sk-wrong"));
    ASSERT_EQ(open.listingRequests().size(), 1);
    EXPECT_EQ(open.listingRequests().first().header("authorization"), std::nullopt) << "the placeholder key sends none";
    EXPECT_TRUE(log.contains(u"first: The endpoint answered HTTP 401."_s));
    EXPECT_TRUE(log.contains(u"second: 2 models, changes pending"_s));
    EXPECT_FALSE(log.contains(u"sk-wrong"_s));

    // The next check replaces the plans whole.
    store->setEnabled(second.id, false);
    EXPECT_TRUE(store->pending().isEmpty());
    check();
    EXPECT_TRUE(store->pending().isEmpty());
    EXPECT_EQ(store->sources().at(1).lastModelCount, 2);
    (void)first;
}

TEST_F(ModelSourceStoreTest, ASessionGoneDuringACheckEndsTheRestOfItWithoutTouchingIt)
{
    ModelEndpoint slow;
    ModelEndpoint later;
    later.setModels(listing({"m1"}));
    auto *session = new OpenCodeHttp;
    make(session);
    add(source(u"slow"_s, slow.baseURL()));
    add(source(u"later"_s, later.baseURL()));
    slow.server.route("GET", u"/v1/models"_s, FakeReply::hold());
    QObject::connect(&slow.server, &FakeOpenCodeServer::requestReceived, session, [session] { delete session; },
                     Qt::QueuedConnection);

    check();
    ASSERT_EQ(store->sources().size(), 2);
    EXPECT_TRUE(store->sources().at(0).lastError.has_value());
    EXPECT_EQ(store->sources().at(1).lastError, u"Operation canceled"_s);
    EXPECT_TRUE(later.listingRequests().isEmpty());
    EXPECT_FALSE(store->checking());
}

TEST_F(ModelSourceStoreTest, ACheckStopsBeforeAnyRequestWhenTheFileIsNotPlainJson)
{
    ModelEndpoint endpoint;
    make();
    add(source(u"p"_s, endpoint.baseURL()));
    put(configPath, "{ // mine\n}");
    test::LogCapture log;
    check();
    EXPECT_TRUE(endpoint.listingRequests().isEmpty());
    ASSERT_TRUE(store->problem().has_value());
    EXPECT_TRUE(store->problem()->startsWith(u"opencode.json isn't plain JSON ("_s));
    EXPECT_TRUE(log.contains(u"config unreadable: opencode.json isn't plain JSON"_s));
    EXPECT_FALSE(store->checking());
    EXPECT_EQ(store->lastCheck(), now());
}

TEST_F(ModelSourceStoreTest, FetchFailuresCarryTheirTexts)
{
    ModelEndpoint endpoint;
    endpoint.server.route("GET", u"/html/v1/models"_s, test::FakeReply::text("<html>502</html>"));
    endpoint.server.route("GET", u"/elsewhere/v1/models"_s, test::FakeReply::json(QJsonObject{{u"models"_s, QJsonArray{}}}));
    QJsonArray many;
    for (qsizetype i = 0; i <= ModelListing::maxModels; ++i)
        many.append(QJsonObject{{u"id"_s, QString(u"m"_s + QString::number(i))}});
    endpoint.server.route("GET", u"/many/v1/models"_s, test::FakeReply::json(QJsonObject{{u"data"_s, many}}));
    const QString base = u"http://127.0.0.1:"_s + QString::number(endpoint.server.port());
    struct Case {
        QString baseURL;
        QString message;
    };
    const Case cases[] = {
        {base + u"/html/v1"_s, u"The endpoint didn't answer with JSON."_s},
        {base + u"/elsewhere/v1"_s, u"The endpoint's answer has no model list."_s},
        {base + u"/many/v1"_s, u"The endpoint lists more than 10,000 models, the most Kestrel takes from one source."_s},
        {base + u"/missing/v1"_s, u"The endpoint answered HTTP 404."_s},
        {u"localhost:8000/v1"_s, u"The base URL isn't valid."_s},
        {u"file:///etc/v1"_s, u"The base URL isn't valid."_s},
        {u"http://me:sk-in-url@127.0.0.1:1/v1?key=sk-in-query"_s, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baseURL.toStdString());
        ModelSource s = source(u"p"_s, c.baseURL);
        const auto result = test::await(ModelSourceStore::fetch(s, &http));
        ASSERT_FALSE(result.ok());
        if (!c.message.isEmpty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_FALSE(result.error().message.contains(u"sk-in"_s)) << result.error().message.toStdString();
    }
}

TEST_F(ModelSourceStoreTest, TheKeyStaysWithItsOriginAcrossRedirects)
{
    ModelEndpoint target;
    target.setModels(listing({"m"}));
    ModelEndpoint sameHost(u"sk-1"_s);
    sameHost.setModels(listing({"same"}));
    sameHost.server.route("GET", u"/moved/v1/models"_s, [&](const test::FakeRequest &) {
        test::FakeReply reply = test::FakeReply::empty(302);
        reply.headers.append(std::pair<QByteArray, QByteArray>("Location", "/v1/models"));
        return reply;
    });
    sameHost.server.route("GET", u"/away/v1/models"_s, [&](const test::FakeRequest &) {
        test::FakeReply reply = test::FakeReply::empty(307);
        reply.headers.append(std::pair<QByteArray, QByteArray>("Location", target.baseURL().toUtf8() + "/models"));
        return reply;
    });
    const QString base = u"http://127.0.0.1:"_s + QString::number(sameHost.server.port());

    const auto same = test::await(ModelSourceStore::fetch(source(u"p"_s, base + u"/moved/v1"_s, u"sk-1"_s), &http));
    ASSERT_TRUE(same.ok()) << same.error().message.toStdString();
    EXPECT_EQ(same->first().id, u"same"_s);

    const auto away = test::await(ModelSourceStore::fetch(source(u"p"_s, base + u"/away/v1"_s, u"sk-1"_s), &http));
    ASSERT_TRUE(away.ok()) << away.error().message.toStdString();
    ASSERT_EQ(target.listingRequests().size(), 1);
    EXPECT_EQ(target.listingRequests().first().header("authorization"), std::nullopt);
}

// An HTTP proxy as a client meets one: the request line names the whole URL, and the proxy
// answers in the origin's place.
class ListingProxy {
public:
    ListingProxy()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                auto received = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    *received += socket->readAll();
                    if (!received->contains("\r\n\r\n"))
                        return;
                    requestLines.append(received->left(received->indexOf("\r\n")));
                    const QByteArray body = R"({"data":[{"id":"via-proxy"}]})";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QTcpServer server;
    QList<QByteArray> requestLines;
};

TEST_F(ModelSourceStoreTest, OtherMachinesAreAskedThroughTheApplicationsProxyAndThisOneNever)
{
    ListingProxy proxy;
    struct Restore {
        QNetworkProxy before = QNetworkProxy::applicationProxy();
        ~Restore() { QNetworkProxy::setApplicationProxy(before); }
    } restore;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, proxy.server.serverPort()));
    ModelEndpoint endpoint;
    endpoint.setModels(listing({"direct"}));
    const QString port = QString::number(endpoint.server.port());
    const struct {
        QString baseURL;
        QString model;
        QByteArray proxied; // the request line the proxy saw; empty when it saw none
    } cases[] = {
        {u"http://models.example.invalid/v1"_s, u"via-proxy"_s, "GET http://models.example.invalid/v1/models HTTP/1.1"},
        {u"http://127.0.0.1:"_s + port + u"/v1"_s, u"direct"_s, {}},
        {u"http://localhost:"_s + port + u"/v1"_s, u"direct"_s, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baseURL.toStdString());
        proxy.requestLines.clear();
        const auto result = test::await(ModelSourceStore::fetch(source(u"p"_s, c.baseURL), &http));
        ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
        EXPECT_EQ(result->first().id, c.model);
        EXPECT_EQ(proxy.requestLines, c.proxied.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{c.proxied});
    }
}

class ModelSourceApply : public ModelSourceStoreTest {
protected:
    void SetUp() override
    {
        endpoint.setModels(listing({"a", "b"}));
        make();
        store->restartOpenCode = [this] { ++restarts; };
        store->activeTurns = [this] { return turns; };
        home = add(source(u"home"_s, endpoint.baseURL()));
    }

    ModelEndpoint endpoint;
    ModelSource home;
    int restarts = 0;
    int turns = 0;
};

TEST_F(ModelSourceApply, WritesWithABackupAndRestartsWhenNoTurnRuns)
{
    put(configPath, "{\"model\": \"home/a\"}\n");
    check();
    ASSERT_EQ(store->pending().size(), 1);
    QSignalSpy applied(store.get(), &ModelSourceStore::applied);
    test::LogCapture log;
    store->apply();
    EXPECT_TRUE(store->pending().isEmpty());
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_EQ(contents(configPath + u".bak-kestrel"_s), QByteArray("{\"model\": \"home/a\"}\n"));
    const auto written = OpenCodeConfigFile::read(configPath);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->value("model"_L1).toString(), u"home/a"_s);
    EXPECT_EQ(written->value("provider"_L1)["home"_L1]["models"_L1].toObject().keys(), (QStringList{u"a"_s, u"b"_s}));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(applied.count(), 1);
    EXPECT_FALSE(store->restartNeeded());
    EXPECT_TRUE(log.contains(u"wrote 1 provider block(s) to "_s + configPath + u", backup at "_s + configPath + u".bak-kestrel"_s));

    // Nothing pending: nothing read, written or restarted.
    store->apply();
    EXPECT_EQ(restarts, 1);
}

TEST_F(ModelSourceApply, WaitsForRunningTurnsBeforeRestarting)
{
    turns = 1;
    check();
    QSignalSpy applied(store.get(), &ModelSourceStore::applied);
    test::LogCapture log;
    store->apply();
    EXPECT_TRUE(store->pending().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(configPath));
    EXPECT_TRUE(log.contains(u"wrote 1 provider block(s) to "_s + configPath) && !log.contains(u"backup at"_s));
    EXPECT_TRUE(store->restartNeeded());
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(applied.count(), 0);
}

TEST_F(ModelSourceApply, LeavesPlansWhenTheFileCannotBeRead)
{
    check();
    put(configPath, "{\"a\": 1,}");
    store->apply();
    EXPECT_EQ(store->pending().size(), 1);
    ASSERT_TRUE(store->problem().has_value());
    EXPECT_TRUE(store->problem()->startsWith(u"opencode.json isn't plain JSON ("_s));
    EXPECT_EQ(contents(configPath), QByteArray("{\"a\": 1,}"));
    EXPECT_EQ(restarts, 0);
}

TEST_F(ModelSourceApply, PlansAgainWhenTheBlockWasEditedSinceTheCheck)
{
    put(configPath, R"({"provider": {"home": {"name": "Mine", "models": {"a": {"name": "A"}}}}})");
    check();
    ASSERT_EQ(store->pending().size(), 1);
    const QByteArray edited = R"({"provider": {"home": {"name": "Mine", "models": {"a": {"name": "A", "cost": {"input": 1}}}}}})";
    put(configPath, edited);
    store->apply();
    EXPECT_EQ(contents(configPath), edited) << "the hand edit is not overwritten";
    EXPECT_FALSE(QFileInfo::exists(configPath + u".bak-kestrel"_s));
    ASSERT_EQ(store->pending().size(), 1);
    EXPECT_TRUE(store->pending().first().before->contains("cost"));
    EXPECT_TRUE(store->problem().has_value());
    EXPECT_EQ(restarts, 0);

    // Reviewed again, it applies and keeps the edit.
    store->apply();
    EXPECT_TRUE(store->pending().isEmpty());
    EXPECT_TRUE(contents(configPath).contains("\"cost\""));
    EXPECT_EQ(restarts, 1);
}

TEST_F(ModelSourceApply, EditingRemovingAndSwitchingOffDropPlans)
{
    check();
    ASSERT_EQ(store->pending().size(), 1);
    store->setEnabled(home.id, true);
    EXPECT_EQ(store->pending().size(), 1) << "switching on keeps plans";
    ModelSource renamed = home;
    renamed.name = u"Renamed"_s;
    ASSERT_EQ(store->upsert(renamed), std::nullopt);
    EXPECT_TRUE(store->pending().isEmpty());

    check();
    ASSERT_EQ(store->pending().size(), 1);
    store->remove(u"not stored"_s);
    EXPECT_EQ(store->pending().size(), 1);
    store->remove(home.id);
    EXPECT_TRUE(store->pending().isEmpty());
    EXPECT_TRUE(store->sources().isEmpty());
    EXPECT_TRUE(storedList().isEmpty());
}

TEST_F(ModelSourceApply, ChangingTheAddressClearsTheCheckResults)
{
    check();
    ASSERT_TRUE(store->sources().first().lastChecked.has_value());
    ModelSource sameAddress = store->sources().first();
    sameAddress.name = u"Other name"_s;
    ASSERT_EQ(store->upsert(sameAddress), std::nullopt);
    EXPECT_EQ(store->sources().first().lastModelCount, 2);

    ModelSource newKey = store->sources().first();
    newKey.apiKey = u"sk-new"_s;
    ASSERT_EQ(store->upsert(newKey), std::nullopt);
    EXPECT_EQ(store->sources().first().lastChecked, std::nullopt);
    EXPECT_EQ(store->sources().first().lastModelCount, std::nullopt);
}

class ModelSourceLoop : public ModelSourceStoreTest {
protected:
    void SetUp() override
    {
        endpoint.setModels(listing({"a"}));
        make();
        add(source(u"home"_s, endpoint.baseURL()));
    }
    ~ModelSourceLoop() override
    {
        // A loop asleep on these timers wakes once more, finds its store gone and ends.
        store.reset();
        timers.advance(ModelSourceStore::longestSleep);
    }
    qsizetype asked() const { return endpoint.listingRequests().size(); }
    // Lets a check that was started run to its end.
    void settle() { ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !store->checking(); })); }

    ModelEndpoint endpoint;
};

TEST_F(ModelSourceLoop, HourlyChecksWhenDueAndSleepsAMinuteAtMost)
{
    settings.setNumber(u"modelSources.lastCheck"_s, start.sinceReference - 3000);
    make();
    store->setAutoCheck(AutoCheck::hourly);
    EXPECT_TRUE(store->loopRunning());
    EXPECT_EQ(timers.pendingDelays(), std::vector<std::chrono::milliseconds>{60s});
    timers.advance(540s);
    EXPECT_EQ(asked(), 0);
    EXPECT_EQ(timers.pendingDelays(), std::vector<std::chrono::milliseconds>{60s});
    timers.advance(60s);
    settle();
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(store->lastCheck(), now());
    EXPECT_EQ(timers.pendingDelays(), std::vector<std::chrono::milliseconds>{60s});
}

TEST_F(ModelSourceLoop, AFractionOfASecondLeftSleepsOneSecond)
{
    settings.setNumber(u"modelSources.lastCheck"_s, start.sinceReference - 3599.5);
    make();
    store->setAutoCheck(AutoCheck::hourly);
    EXPECT_EQ(timers.pendingDelays(), std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(ModelSourceLoop, ChecksAtOnceWhenNeverCheckedThenWaitsADay)
{
    store->setAutoCheck(AutoCheck::daily);
    settle();
    EXPECT_EQ(asked(), 1);
    timers.advance(86399s);
    EXPECT_EQ(asked(), 1);
    timers.advance(1s);
    settle();
    EXPECT_EQ(asked(), 2);
}

TEST_F(ModelSourceLoop, LaunchChecksOnceAndOffStopsTheLoop)
{
    store->setAutoCheck(AutoCheck::hourly);
    settle();
    EXPECT_TRUE(store->loopRunning());
    store->setAutoCheck(AutoCheck::off);
    EXPECT_FALSE(store->loopRunning());
    timers.advance(7200s);
    EXPECT_EQ(asked(), 1);

    store->setAutoCheck(AutoCheck::launch);
    settle();
    EXPECT_EQ(asked(), 2);
    EXPECT_FALSE(store->loopRunning());
    EXPECT_EQ(settings.string(u"modelSources.autoCheck"_s), u"launch"_s);
}

TEST_F(ModelSourceLoop, NothingRunsWithoutAnEnabledSource)
{
    store->setEnabled(store->sources().first().id, false);
    for (const AutoCheck value : {AutoCheck::launch, AutoCheck::hourly, AutoCheck::daily}) {
        store->setAutoCheck(value);
        EXPECT_FALSE(store->loopRunning());
        EXPECT_FALSE(store->checking());
    }
    timers.advance(100000s);
    EXPECT_EQ(asked(), 0);
}

TEST_F(ModelSourceLoop, WaitsForACheckStartedElsewhere)
{
    // A check started from the page is under way when the loop finds a check due.
    endpoint.server.route("GET", u"/v1/models"_s, test::FakeReply::hold());
    auto running = store->checkAll();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return endpoint.server.heldCount() == 1; }));
    store->setAutoCheck(AutoCheck::hourly);
    EXPECT_TRUE(store->checking());
    endpoint.server.releaseHeld(test::FakeReply::json(QJsonObject{{u"data"_s, listing({"a"})}}));
    settle();
    QCoro::waitFor(running);
    // That check's end is recent, so the loop sleeps instead of asking again.
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(timers.pendingDelays(), std::vector<std::chrono::milliseconds>{60s});
}

// A new loop supersedes the one whose check is asking: the request under way is aborted (the
// endpoint never answers it, and no timer runs out), the sources after it are not asked, and
// both are recorded as cancelled; the check ends as usual.
TEST_F(ModelSourceLoop, ANewLoopCancelsTheCheckOfTheOneItReplaces)
{
    ModelEndpoint second;
    second.setModels(listing({"b"}));
    add(source(u"other"_s, second.baseURL()));
    endpoint.server.route("GET", u"/v1/models"_s, test::FakeReply::hold());
    store->setAutoCheck(AutoCheck::hourly);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return endpoint.server.heldCount() == 1; }));

    store->setAutoCheck(AutoCheck::daily);
    settle();
    EXPECT_EQ(second.listingRequests().size(), 0);
    for (const ModelSource &checked : store->sources()) {
        SCOPED_TRACE(checked.providerID.toStdString());
        EXPECT_EQ(checked.lastError, u"Operation canceled"_s);
        EXPECT_EQ(checked.lastChecked, now());
        EXPECT_EQ(checked.lastModelCount, std::nullopt);
    }
    EXPECT_EQ(store->lastCheck(), now());
    EXPECT_TRUE(store->loopRunning());

    // An answer the endpoint sends late is read by nobody.
    endpoint.server.releaseHeld(test::FakeReply::json(QJsonObject{{u"data"_s, listing({"a"})}}));
    FakeOpenCodeServer::waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(store->sources().first().lastError, u"Operation canceled"_s);
    EXPECT_TRUE(store->pending().isEmpty());
}

// A store that goes mid-check takes its loop's request with it.
TEST_F(ModelSourceLoop, AStoreThatGoesAbortsItsLoopsRequest)
{
    endpoint.server.route("GET", u"/v1/models"_s, test::FakeReply::hold());
    store->setAutoCheck(AutoCheck::hourly);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return endpoint.server.heldCount() == 1; }));
    ASSERT_FALSE(http.findChildren<QNetworkReply *>().isEmpty());
    store.reset();
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return http.findChildren<QNetworkReply *>().isEmpty(); }))
        << "the request outlived its store";
}

} // namespace
} // namespace kestrel
