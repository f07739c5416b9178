/*
 * Checks the model sources page: its summary and status texts, its banners, rows and check
 * controls, and the review, edit and remove sheets. The text cases call static functions with a
 * fixed locale and time zone. The rest put state into a fake store and read it back through the
 * page, then call the page and look at what the store recorded. Publishing makes the page announce
 * a change; several getters are also read straight after a store field was set, without
 * publishing.
 */
#include "desktop/pages/modelsourcesmodel.h"

#include "support/fakemodelsources.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using AutoCheck = LocalModelSources::AutoCheck;

// Makes a plan with the given number of entries of each kind. For example plan("vllm", 3, 0, 1)
// adds new-0 to new-2, removes gone-0 and ends with modelsAfter 3. That total leaves out models
// that stay as they are, so a test that needs another total sets it afterwards.
ModelSyncPlan plan(const QString &provider, int added, int changed, int removed, QStringList providerChanges = {})
{
    ModelSyncPlan p;
    p.providerID = provider;
    p.providerChanges = std::move(providerChanges);
    for (int i = 0; i < added; ++i)
        p.added.append({u"new-"_s + QString::number(i), {u"no context limit"_s}});
    for (int i = 0; i < changed; ++i)
        p.changed.append({u"old-"_s + QString::number(i), {u"reasoning no → yes"_s}});
    for (int i = 0; i < removed; ++i)
        p.removed.append(u"gone-"_s + QString::number(i));
    p.modelsAfter = added + changed;
    return p;
}

// Leaves enabled, the check results and the key unset. A row made from it counts as enabled, and
// an empty name makes the row show the provider id.
ModelSource source(const QString &id, const QString &provider, const QString &name = {})
{
    ModelSource s;
    s.id = id;
    s.providerID = provider;
    s.name = name;
    s.baseURL = u"http://gpu.lan:8000/v1"_s;
    return s;
}

// 2026-12-17 18:05 UTC.
const Date evening = Date::fromUnixSeconds(1797530700);

// Fixes locale and zone so that the expected dates don't depend on the machine running the tests.
ModelSourcesModel::Options utc(const char *locale)
{
    return {QLocale(QString::fromLatin1(locale)), QTimeZone::utc()};
}

// Counts are summed over the plans and a kind with zero is left out: 1 new and 1 updated plus 1
// new gives "2 new, 1 updated". Only when no model changes at all does the text speak of provider
// settings.
TEST(ModelSourcesText, ReviewSummaryCountsEveryPlansModels)
{
    const struct {
        const char *name;
        QList<ModelSyncPlan> pending;
        QString summary;
    } cases[] = {
        {"settings only", {plan(u"vllm"_s, 0, 0, 0, {u"base URL http://a → http://b"_s})}, u"Provider settings changed"_s},
        {"three added, one removed", {plan(u"vllm"_s, 3, 0, 1)}, u"Model changes ready: 3 new, 1 removed"_s},
        {"two plans", {plan(u"a"_s, 1, 1, 0), plan(u"b"_s, 1, 0, 0)}, u"Model changes ready: 2 new, 1 updated"_s},
        {"all three kinds", {plan(u"a"_s, 12, 2, 3)}, u"Model changes ready: 12 new, 2 updated, 3 removed"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelSourcesModel::reviewSummary(c.pending), c.summary);
    }
}

// Day, month and year follow the locale's order and punctuation, and the time has 24 hours. The
// "C" locale has to read the same as British English here.
TEST(ModelSourcesText, DatesReadInTheLocaleWithoutTheWeekday)
{
    const struct {
        const char *locale;
        QString text;
    } cases[] = {
        {"en_GB", u"17 Dec 2026, 18:05"_s},
        {"de_DE", u"17. Dez. 2026, 18:05"_s},
        {"C", u"17 Dec 2026, 18:05"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(ModelSourcesModel::dateText(evening, QLocale(QString::fromLatin1(c.locale)), QTimeZone::utc()), c.text);
    }
    // The time is the machine's, not UTC's.
    EXPECT_EQ(ModelSourcesModel::dateText(evening, QLocale(u"en_GB"_s), QTimeZone("Europe/Berlin")),
              u"17 Dec 2026, 19:05"_s);
}

// The order is: an error, then a waiting plan, then a finished check, then "Not checked yet". The
// first case has all of the first three and must show only the error.
TEST(ModelSourcesText, RowStatusTakesTheFirstCaseThatApplies)
{
    const QLocale locale(u"en_GB"_s);
    ModelSyncPlan pending = plan(u"vllm"_s, 2, 0, 0);
    // Set apart from the 2 models the plan adds and from the stored count of 12, so the text shows
    // which number was used: the stored count when there is one, else this total.
    pending.modelsAfter = 7;
    const struct {
        const char *name;
        std::optional<QString> lastError;
        std::optional<qint64> count;
        std::optional<Date> checked;
        bool hasPlan;
        ModelSourcesModel::Status status;
    } cases[] = {
        {"error over a pending plan", u"The endpoint answered HTTP 401."_s, 12, evening, true,
         {u"The endpoint answered HTTP 401."_s, DesignColors::danger, u"exclamationmark.triangle"_s}},
        {"pending with a count", {}, 12, evening, true,
         {u"12 models, changes waiting for review"_s, DesignColors::accent, u"arrow.triangle.2.circlepath"_s}},
        {"pending without a count takes the plan's", {}, {}, {}, true,
         {u"7 models, changes waiting for review"_s, DesignColors::accent, u"arrow.triangle.2.circlepath"_s}},
        {"in sync", {}, 1234, evening, false,
         {u"1234 models, in sync as of 17 Dec 2026, 18:05"_s, DesignColors::textFaint, std::nullopt}},
        {"in sync with one model", {}, 1, evening, false,
         {u"1 model, in sync as of 17 Dec 2026, 18:05"_s, DesignColors::textFaint, std::nullopt}},
        {"pending with one model", {}, 1, evening, true,
         {u"1 model, changes waiting for review"_s, DesignColors::accent, u"arrow.triangle.2.circlepath"_s}},
        {"a count but never checked", {}, 12, {}, false, {u"Not checked yet"_s, DesignColors::textFaint, std::nullopt}},
        {"nothing yet", {}, {}, {}, false, {u"Not checked yet"_s, DesignColors::textFaint, std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The table's values go in as they are, unset ones included. A count without a check date
        // isn't enough for "in sync": that case has 12 models and still reads "Not checked yet".
        ModelSource s = source(u"A"_s, u"vllm"_s);
        s.lastError = c.lastError;
        s.lastModelCount = c.count;
        s.lastChecked = c.checked;
        EXPECT_EQ(ModelSourcesModel::rowStatus(s, c.hasPlan ? std::optional(pending) : std::nullopt, locale,
                                               QTimeZone::utc()),
                  c.status);
    }
}

class ModelSourcesModelTest : public ::testing::Test {
protected:
    FakeModelSources store;
};

// Starts from an empty store, where neither banner nor a problem line may show, then fills all
// three at once.
TEST_F(ModelSourcesModelTest, BannersAndProblemFollowTheStore)
{
    ModelSourcesModel page(store, utc("en_GB"));
    int changes = 0;
    // Counts the page's signals. Three store fields change below but are published once, so
    // exactly one signal is expected.
    QObject::connect(&page, &ModelSourcesModel::changed, [&] { ++changes; });
    EXPECT_EQ(page.reviewBanner(), std::nullopt);
    EXPECT_FALSE(page.showsRestartBanner());
    EXPECT_EQ(page.problemLine(), std::nullopt);

    store.plans = {plan(u"vllm"_s, 3, 0, 1)};
    store.restart = true;
    store.failure = u"opencode.json isn't valid JSON."_s;
    store.publish();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(page.reviewBanner(), u"Model changes ready: 3 new, 1 removed"_s);
    EXPECT_TRUE(page.showsRestartBanner());
    EXPECT_EQ(page.problemLine(), u"opencode.json isn't valid JSON."_s);

    // The banner's restart asks no question, also while turns run.
    store.turns = 2;
    // Two turns are running, yet the restart reaches the store directly. The banner is gone
    // afterwards without a publish in the test.
    page.restart();
    EXPECT_EQ(store.restarts, 1);
    EXPECT_FALSE(page.showsRestartBanner());
}

// Goes from no sources to three, then through the states of a check, and ends with the calls that
// the controls send to the store.
TEST_F(ModelSourcesModelTest, RowsAndCheckControlsFollowTheSourcesAndTheCheck)
{
    ModelSourcesModel page(store, utc("en_GB"));
    // No sources: nothing to check, the picker still works.
    EXPECT_TRUE(page.rows().isEmpty());
    EXPECT_FALSE(page.canCheck());
    // The interval can be chosen without a source, and the page then reads the value back from the
    // store.
    page.setAutoCheck(AutoCheck::daily);
    EXPECT_EQ(store.autoChecks, QList<AutoCheck>{AutoCheck::daily});
    EXPECT_EQ(page.autoCheck(), AutoCheck::daily);

    store.list = {source(u"A"_s, u"vllm"_s, u"Home GPU"_s), source(u"B"_s, u"lmstudio"_s), source(u"C"_s, u"proxy"_s)};
    // Only the third source is switched off explicitly; the other two have no value and must show
    // as enabled.
    store.list[2].enabled = false;
    store.publish();
    const QList<ModelSourcesModel::Row> rows = page.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].displayName, u"Home GPU"_s);
    EXPECT_EQ(rows[1].displayName, u"lmstudio"_s) << "an empty name shows the provider id";
    EXPECT_EQ(rows[1].providerID, u"lmstudio"_s);
    EXPECT_EQ(rows[0].baseURL, u"http://gpu.lan:8000/v1"_s);
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_FALSE(rows[2].enabled);

    // The last column has one entry per row, in the order A, B, C. A row can be checked only if
    // its source is on and no check is running, while the page needs just one source that is on.
    const struct {
        const char *name;
        bool checking;
        bool anyEnabled;
        QString title;
        bool canCheck;
        QList<bool> rowsCanCheck;
    } cases[] = {
        {"idle", false, true, u"Check Now"_s, true, {true, true, false}},
        {"checking", true, true, u"Checking…"_s, false, {false, false, false}},
        {"every source off", false, false, u"Check Now"_s, false, {false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store.isChecking = c.checking;
        // Only A and B change with the case. C stays off from above, which is why its entry is
        // false in every case.
        store.list[0].enabled = c.anyEnabled;
        store.list[1].enabled = c.anyEnabled;
        store.publish();
        EXPECT_EQ(page.checkTitle(), c.title);
        EXPECT_EQ(page.checking(), c.checking);
        EXPECT_EQ(page.canCheck(), c.canCheck);
        QList<bool> rowsCanCheck;
        for (const auto &row : page.rows())
            rowsCanCheck.append(row.canCheck);
        EXPECT_EQ(rowsCanCheck, c.rowsCanCheck);
    }

    // Either control checks every source, and none starts a second check.
    store.isChecking = false;
    // The last case left all three sources off, and the check still starts when called. What holds
    // back the second call is the check already running.
    page.checkNow();
    EXPECT_EQ(store.checks, 1);
    store.isChecking = true;
    page.checkNow();
    EXPECT_EQ(store.checks, 1);

    // The page passes the id and the new value on; the fake notes the pair, so a swapped value or
    // a wrong row would show here.
    page.setEnabled(u"B"_s, false);
    EXPECT_EQ(store.switched, (QList<std::pair<QString, bool>>{{u"B"_s, false}}));
}

// The page is built before the check date and the second file exist. Both must appear later
// without a publish, so these lines are worked out when they are read.
TEST_F(ModelSourcesModelTest, FooterNamesTheFileTheLastCheckAndAJsoncThatOverridesIt)
{
    QTemporaryDir home;
    // The path points into a temporary folder, because the warning depends on which files really
    // lie beside the config. The config file itself is never created.
    store.path = home.filePath(u"opencode.json"_s);
    ModelSourcesModel page(store, utc("en_GB"));
    EXPECT_EQ(page.lastCheckedLine(), std::nullopt);
    EXPECT_EQ(page.writesToLine(), u"Writes to "_s + store.path
                                       + u". The previous version is kept beside it as opencode.json.bak-kestrel, and "
                                         u"OpenCode is restarted to pick up the change."_s);
    EXPECT_TRUE(page.overrideWarnings().isEmpty());

    store.last = evening;
    QFile jsonc(home.filePath(u"opencode.jsonc"_s));
    // An empty file is enough: its presence alone brings up the warning, and its content plays no
    // part here.
    ASSERT_TRUE(jsonc.open(QIODevice::WriteOnly));
    jsonc.close();
    EXPECT_EQ(page.lastCheckedLine(), u"Last checked 17 Dec 2026, 18:05."_s);
    EXPECT_EQ(page.overrideWarnings(),
              QStringList{QDir(home.path()).filePath(u"opencode.jsonc"_s)
                          + u" is loaded after opencode.json. A provider defined there overrides what this Mac writes."_s});
}

// Covers both orders of request and page, each with and without a plan waiting. The request is
// used up in all four cases, so one that finds nothing to review can't open the sheet at some
// later time.
TEST_F(ModelSourcesModelTest, AReviewRequestOpensTheSheetWhenThePageShows)
{
    const struct {
        const char *name;
        bool pending;
        bool requestBeforeShown;
        bool reviewing;
    } cases[] = {
        {"asked before the page showed, plans waiting", true, true, true},
        {"asked before the page showed, nothing waiting", false, true, false},
        {"asked while the page is shown", true, false, true},
        {"asked while shown, nothing waiting", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Store and page are new for each case, so a request or an open sheet can't carry over to
        // the next one.
        FakeModelSources local;
        if (c.pending)
            local.plans = {plan(u"vllm"_s, 1, 0, 0)};
        ModelSourcesModel page(local);
        if (c.requestBeforeShown) {
            local.setReviewRequested(true);
            EXPECT_TRUE(local.reviewRequested()) << "nothing is cleared while the page is not on screen";
            EXPECT_FALSE(page.reviewing());
            // Showing the page is what picks up a request made earlier; until then the flag stays
            // set for it.
            page.appeared();
        } else {
            page.appeared();
            // With the page on screen, setting the flag is enough: the page reacts within the
            // call, and no publish or event loop is needed before the checks.
            local.setReviewRequested(true);
        }
        EXPECT_FALSE(local.reviewRequested()) << "the page takes the request";
        EXPECT_EQ(page.reviewing(), c.reviewing);
    }

    // "Review…" opens it too; closing the sheet only closes it.
    ModelSourcesModel page(store);
    // Opens the sheet although this store has no plans, unlike a request, which opens it only when
    // something is waiting.
    page.review();
    EXPECT_TRUE(page.reviewing());
    page.closeReview();
    EXPECT_FALSE(page.reviewing());
}

// The page holds only the question or the open editor. The sources change once the store is told,
// so cancelling must leave no trace there.
TEST_F(ModelSourcesModelTest, EditorAndRemovalAreAskedForAndEndThroughTheStore)
{
    store.list = {source(u"A"_s, u"vllm"_s, u"Home GPU"_s), source(u"B"_s, u"lmstudio"_s)};
    ModelSourcesModel page(store);

    page.addSource();
    ASSERT_TRUE(page.editor());
    EXPECT_EQ(page.editor()->identity(), u"new"_s);
    // Called while the sheet for a new source is still open, and replaces it. The identity changes
    // from "new" to "edit:A", so the two can be told apart.
    page.edit(u"A"_s);
    EXPECT_EQ(page.editor()->identity(), u"edit:A"_s);
    EXPECT_EQ(page.editor()->source->providerID, u"vllm"_s);
    page.closeEditor();
    EXPECT_FALSE(page.editor());

    // Takes the id, but the question shows the stored name, so the page has to look the source up.
    page.askToRemove(u"A"_s);
    EXPECT_EQ(page.removeTitle(), u"Remove \"Home GPU\"?"_s);
    page.dismissRemove();
    EXPECT_FALSE(page.pendingDelete());
    EXPECT_TRUE(store.removed.isEmpty()) << "Cancel keeps the row";

    // The title names the stored name, also when it is empty.
    page.askToRemove(u"B"_s);
    // Differs from the row on purpose of the check: the row would show "lmstudio" for the same
    // source, while the title doesn't fall back to the provider id.
    EXPECT_EQ(page.removeTitle(), u"Remove \"\"?"_s);
    page.confirmRemove();
    EXPECT_FALSE(page.pendingDelete());
    EXPECT_EQ(store.removed, QStringList{u"B"_s});
    // B is gone from the store's list, and the page shows that at once; the size is asserted
    // because the next line reads the first row.
    ASSERT_EQ(page.rows().size(), 1);
    EXPECT_EQ(page.rows().first().id, u"A"_s);
}

} // namespace
} // namespace kestrel::test
