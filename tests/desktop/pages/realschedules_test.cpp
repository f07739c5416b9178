// The scheduled tasks page against this machine's server over loopback, in front of the pinned
// OpenCode release: a task made in the editor, run now from its row, and its outcome reaching the
// row without a refresh.
#include "desktop/pages/scheduleeditormodel.h"
#include "desktop/pages/schedulelistmodel.h"
#include "schedulerhost.h"
#include "support/realopencodeloopback.h"

#include <QSignalSpy>
#include <QTest>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Adds a scheduler host to the loopback server and a task list model in front of it, all made anew
// for each test.
class RealSchedulesPage : public RealOpenCodeLoopback {
protected:
    void SetUp() override
    {
        RealOpenCodeLoopback::SetUp();
        if (!ready())
            return;
        // Made after the base SetUp() and the ready check, because the lambda dereferences the
        // OpenCode process without testing it for null.
        host = std::make_unique<SchedulerHost>([] { return opencode->adapter(); }, env->mcp, settings);
        env->scheduler = host->scheduler();
        store = std::make_unique<ScheduleStore>(thisMac());
        models = std::make_unique<ModelStore>(thisMac(), ChoiceKey{});
        page = std::make_unique<ScheduleListModel>(*store, ScheduleListModel::Options{});
    }
    void TearDown() override
    {
        // The page refers to the store, so it goes first. The host goes last because the
        // environment still points at its scheduler while the base is torn down. After an early
        // return from SetUp() these pointers are null, and resetting them does nothing.
        page.reset();
        store.reset();
        RealOpenCodeLoopback::TearDown();
        host.reset();
    }

    static bool eventually(const std::function<bool()> &done) { return QTest::qWaitFor(done, int(answerTimeout.count())); }

    std::unique_ptr<SchedulerHost> host;
    std::unique_ptr<ScheduleStore> store;
    std::unique_ptr<ModelStore> models;
    std::unique_ptr<ScheduleListModel> page;
};

TEST_F(RealSchedulesPage, ATaskMadeInTheEditorRunsNowAndItsRowShowsTheOutcome)
{
    if (!ready())
        return;
    page->appeared();
    ASSERT_TRUE(eventually([&] { return store->loaded() && !store->loading(); }));
    EXPECT_EQ(store->timeZone(), u"UTC"_s);

    const QString project = heldProject(u"from-desktop"_s);
    page->newTask();
    ScheduleEditorModel editor(*store, *models, {{Project{u"p"_s, project}}, std::nullopt, std::nullopt, {}, {}, QLocale()});
    // Blocks until the editor has filled itself in, so the form copied next is the finished one
    // and the edits below build on it.
    QCoro::waitFor(editor.populate());
    ScheduleEditorModel::Form form = editor.form();
    form.name = u"Desktop nightly"_s;
    form.project = project;
    form.prompt = u"Say hello"_s;
    // Daily at hour 3 and minute 0 has to become the cron text "0 3 * * *", minute first.
    form.timing = ScheduleEditorModel::Timing::daily;
    form.hour = 3;
    form.minute = 0;
    editor.setForm(form);
    QSignalSpy finished(&editor, &ScheduleEditorModel::finished);
    editor.save();
    ASSERT_TRUE(eventually([&] { return !editor.saving(); }));
    ASSERT_EQ(finished.size(), 1) << editor.problem().value_or(QString()).toStdString();
    page->closeEditor();
    const QList<ScheduleListModel::Row> rows = page->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].name, u"Desktop nightly"_s);
    EXPECT_EQ(rows[0].task.cron, u"0 3 * * *"_s);
    EXPECT_TRUE(rows[0].task.nextFire.has_value()) << "the Mac worked out the next run";
    // Copied out because rows() is asked again later and the row may have changed by then.
    const QString id = rows[0].task.id;

    page->runNow(id);
    // Waits for an outcome of any kind. The text is checked separately, so a wrong one fails with
    // its wording and not as a timeout.
    ASSERT_TRUE(eventually([&] { return !page->rows().isEmpty() && page->rows()[0].task.lastOutcome; }));
    EXPECT_EQ(page->rows()[0].outcomeText, u"Running now"_s) << "the answer to Run Now";
    // Nobody refreshes: the page asks again by itself while the row runs.
    ASSERT_TRUE(eventually([&] {
        // One copy of the rows serves the whole condition, so the emptiness check and the outcome
        // refer to the same state.
        const QList<ScheduleListModel::Row> now = page->rows();
        // Anything other than "running" ends the wait, so a failed run is reported at once by the
        // checks below, with its text.
        return !now.isEmpty() && now[0].task.lastOutcome && *now[0].task.lastOutcome != u"running"_s;
    }));
    const ScheduleListModel::Row done = page->rows().first();
    EXPECT_EQ(done.task.lastOutcome, u"succeeded"_s) << done.outcomeText.toStdString();
    EXPECT_TRUE(done.outcomeText.startsWith(u"Last run succeeded"_s));
    EXPECT_TRUE(done.hasLatestRun);
    EXPECT_EQ(done.dot, DesignColors::success);
}

} // namespace
} // namespace kestrel::test
