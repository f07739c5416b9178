/*
 * Builds the dialog for a scheduled task and keeps its widgets in step with the form held by
 * ScheduleEditorModel. An edit goes through formEdited into setForm, the model emits changed, and
 * follow writes the form back to the widgets, so the model's form is the one that counts.
 * m_following keeps the signals that follow itself causes from being read as edits. The
 * constructor runs follow before it connects the widgets and starts populate last. A single-shot
 * timer runs follow again once the first previewed run has passed.
 */
#include "desktop/pages/scheduleeditor.h"

#include "desktop/pages/taskmodelmenu.h"
#include "desktop/style/icons.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// A form row that can be shown and hidden as one.
QWidget *formRow(const QString &label, QWidget *field, QWidget *parent, QLabel **titleOut = nullptr)
{
    // The field is reparented into the row, so hiding the returned widget hides title and field
    // together. titleOut hands back the label to a caller that changes its text later, as the time
    // row does.
    auto *row = new QWidget(parent);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(label, row);
    if (titleOut)
        *titleOut = title;
    // The rows are separate widgets without a common grid, so this shared minimum is what lines
    // their fields up.
    title->setMinimumWidth(150);
    h->addWidget(title);
    field->setParent(row);
    h->addWidget(field, 1);
    return row;
}

// Light or dark is taken from the label's palette at the moment of the call, so after a palette
// change the label keeps its old color until it is tinted again.
void tint(QLabel *label, const AdaptiveColor &color)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color.resolve(isDarkPalette(label->palette())));
    label->setPalette(p);
}

} // namespace

ScheduleEditor::ScheduleEditor(ScheduleStore &store, ModelStore &models, ScheduleEditorModel::Options options,
                               QWidget *parent)
    : QDialog(parent), m_model(store, models, std::move(options))
{
    setWindowTitle(m_model.title());
    setMinimumSize(520, 560);
    // Closing deletes the dialog and with it m_model, its member; a save still in flight then
    // finds its QPointer to the model null.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(12);

    auto *taskBox = new QGroupBox(QStringLiteral("Task"), this);
    auto *task = new QFormLayout(taskBox);
    m_name = new QLineEdit(taskBox);
    task->addRow(QStringLiteral("Name (optional)"), m_name);
    m_project = new QComboBox(taskBox);
    // This entry carries an empty path, which canSave refuses, so a new form cannot be saved until
    // a project is chosen.
    m_project->addItem(QStringLiteral("Choose…"), QString());
    for (const Project &project : m_model.projects())
        m_project->addItem(project.displayName(), project.worktree);
    task->addRow(QStringLiteral("Project"), m_project);
    m_prompt = new QPlainTextEdit(taskBox);
    m_prompt->setPlaceholderText(QStringLiteral("What should the agent do?"));
    // Tab moves on to the next widget instead of putting a tab character into the prompt.
    m_prompt->setTabChangesFocus(true);
    // The prompt grows between three and eight lines of its own font: with a line of 16 pixels
    // that is 60 to 140. Longer text scrolls.
    const int line = m_prompt->fontMetrics().lineSpacing();
    m_prompt->setMinimumHeight(line * 3 + 12);
    m_prompt->setMaximumHeight(line * 8 + 12);
    task->addRow(m_prompt);
    outer->addWidget(taskBox);

    auto *runBox = new QGroupBox(QStringLiteral("Run with"), this);
    auto *run = new QFormLayout(runBox);
    // A push button counts its menu's arrow in its width, so the label is never drawn under it.
    m_modelMenu = new QPushButton(runBox);
    m_modelMenu->setObjectName(QStringLiteral("taskModel"));
    // Created once and left empty here; rebuildModelMenu clears and refills this same menu.
    m_modelMenu->setMenu(new QMenu(m_modelMenu));
    m_modelMenu->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QPalette muted = m_modelMenu->palette();
    muted.setColor(QPalette::ButtonText, DesignColors::textMuted.resolve(isDarkPalette(muted)));
    m_modelMenu->setPalette(muted);
    auto *modelRow = new QHBoxLayout;
    modelRow->addStretch(1);
    modelRow->addWidget(m_modelMenu);
    run->addRow(QStringLiteral("Model"), modelRow);
    m_readOnly = new QCheckBox(QStringLiteral("Plan agent (read-only)"), runBox);
    run->addRow(m_readOnly);
    outer->addWidget(runBox);

    auto *whenBox = new QGroupBox(QStringLiteral("When"), this);
    auto *when = new QVBoxLayout(whenBox);
    m_timing = new QComboBox;
    // The entries must stay in the order of the enum: follow casts a timing to an index, and
    // formEdited uses the index to look the timing up.
    for (const auto timing : ScheduleEditorModel::timings)
        m_timing->addItem(ScheduleEditorModel::timingLabel(timing));
    when->addWidget(formRow(QStringLiteral("Repeats"), m_timing, whenBox));
    m_runAt = new QDateTimeEdit;
    m_runAt->setCalendarPopup(true);
    m_runAt->setDisplayFormat(QStringLiteral("MMM d, yyyy  HH:mm"));
    m_runAtRow = formRow(QStringLiteral("At"), m_runAt, whenBox);
    when->addWidget(m_runAtRow);
    m_weekday = new QComboBox;
    // Qt numbers Monday 1 to Sunday 7, while cron has Sunday as 0. Day 0 therefore asks for name 7
    // but stores 0, and the list starts with Sunday.
    for (int day = 0; day < 7; ++day)
        m_weekday->addItem(QLocale().dayName(day == 0 ? 7 : day), day);
    m_weekdayRow = formRow(QStringLiteral("On"), m_weekday, whenBox);
    when->addWidget(m_weekdayRow);
    m_time = new QTimeEdit;
    m_time->setDisplayFormat(QStringLiteral("HH:mm"));
    m_timeRow = formRow(QStringLiteral("At"), m_time, whenBox, &m_timeTitle);
    when->addWidget(m_timeRow);
    m_cron = new QLineEdit;
    m_cronRow = formRow(QStringLiteral("Cron (minute hour day month weekday)"), m_cron, whenBox);
    when->addWidget(m_cronRow);
    m_preview = new QLabel(whenBox);
    m_preview->setObjectName(QStringLiteral("preview"));
    m_preview->setWordWrap(true);
    QFont small = m_preview->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_preview->setFont(small);
    when->addWidget(m_preview);
    outer->addWidget(whenBox);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    // Plain text, so a message with angle brackets is shown as written and not read as markup.
    m_problem->setTextFormat(Qt::PlainText);
    outer->addWidget(m_problem);
    outer->addStretch();

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Save goes to the model and not to accept: the dialog stays open until finished arrives, and
    // a refused save leaves the user's input in place.
    connect(m_save, &QPushButton::clicked, &m_model, &ScheduleEditorModel::save);
    outer->addWidget(buttons);

    m_previewTimer = new QTimer(this);
    m_previewTimer->setSingleShot(true);
    connect(m_previewTimer, &QTimer::timeout, this, &ScheduleEditor::follow);

    // The widgets get their first values while none of their signals is connected yet.
    follow();
    // textEdited reports typing only, but the text, toggle, index and time signals below also fire
    // when follow sets a value, which is why m_following is needed.
    connect(m_name, &QLineEdit::textEdited, this, &ScheduleEditor::formEdited);
    connect(m_cron, &QLineEdit::textEdited, this, &ScheduleEditor::formEdited);
    connect(m_prompt, &QPlainTextEdit::textChanged, this, &ScheduleEditor::formEdited);
    connect(m_readOnly, &QCheckBox::toggled, this, &ScheduleEditor::formEdited);
    for (QComboBox *box : {m_project, m_timing, m_weekday})
        connect(box, &QComboBox::currentIndexChanged, this, &ScheduleEditor::formEdited);
    connect(m_runAt, &QDateTimeEdit::dateTimeChanged, this, &ScheduleEditor::formEdited);
    connect(m_time, &QTimeEdit::timeChanged, this, &ScheduleEditor::formEdited);
    connect(&m_model, &ScheduleEditorModel::changed, this, &ScheduleEditor::follow);
    connect(&m_model, &ScheduleEditorModel::finished, this, &QDialog::accept);
    // A changed model list touches the menu alone; the other widgets do not depend on it.
    if (ModelStore *store = m_model.models())
        connect(store, &ModelStore::changed, this, &ScheduleEditor::rebuildModelMenu);
    // Started after the connections, or its changed signal could be missed and the sheet of an
    // existing task would keep showing defaults. The returned task is dropped; the coroutine runs
    // on without it.
    m_model.populate();
}

void ScheduleEditor::formEdited()
{
    // Read halfway through follow, the widgets would give a mix of old and new values, and setForm
    // would overwrite the form with it.
    if (m_following)
        return;
    // Starts from a copy of the current form, so what has no input widget here, the chosen model,
    // survives the edit.
    ScheduleEditorModel::Form form = m_model.form();
    form.name = m_name->text();
    // A stored path that the list does not offer stays as it is until another is chosen.
    if (m_project->currentIndex() >= 0)
        form.project = m_project->currentData().toString();
    form.prompt = m_prompt->toPlainText();
    form.readOnly = m_readOnly->isChecked();
    // Without a selection the index is -1; max turns that into 0, so the array is not read before
    // its start.
    form.timing = ScheduleEditorModel::timings[std::max(0, m_timing->currentIndex())];
    form.runAt = m_runAt->dateTime();
    // The minutes-only picker of Hourly leaves the hour of the other kinds as it was.
    if (m_time->displayedSections() & QDateTimeEdit::HourSection)
        form.hour = m_time->time().hour();
    form.minute = m_time->time().minute();
    form.weekday = m_weekday->currentData().toInt();
    form.customCron = m_cron->text();
    // This emits changed, so follow has already run when the call returns.
    m_model.setForm(std::move(form));
}

// Called by follow and by a change of the model list; the button's label and the check mark both
// come from the form.
void ScheduleEditor::rebuildModelMenu()
{
    const ScheduleEditorModel::Form &form = m_model.form();
    m_modelMenu->setText(TaskModelMenu::label(form.model));
    QMenu *menu = m_modelMenu->menu();
    menu->clear();
    const QList<AgentModel> models = m_model.models() ? m_model.models()->models() : QList<AgentModel>{};
    // A named std::function, since a plain lambda cannot call itself by name; it descends once for
    // each submenu.
    const std::function<void(QMenu *, const QList<TaskModelMenu::Entry> &)> add = [&](QMenu *into, const auto &entries) {
        for (const TaskModelMenu::Entry &entry : entries) {
            if (entry.isSubmenu()) {
                add(into->addMenu(entry.title), entry.children);
                continue;
            }
            QAction *action = into->addAction(entry.title);
            // The chosen entry carries the menu's own check mark, which every style draws.
            if (entry.symbol == u"checkmark") {
                action->setCheckable(true);
                action->setChecked(true);
            } else if (!entry.symbol.isEmpty()) {
                action->setIcon(Icons::symbol(entry.symbol));
            }
            // A copy for the handler, which runs long after the entries are gone. An empty value
            // is valid and clears the form's model.
            const std::optional<AgentModel> model = entry.model;
            connect(action, &QAction::triggered, this, [this, model] {
                // Taken at the click and not when the menu was built, so edits made in between are
                // kept.
                ScheduleEditorModel::Form changed = m_model.form();
                changed.model = model;
                m_model.setForm(std::move(changed));
            });
        }
    };
    add(menu, TaskModelMenu::entries(models, form.model));
}

void ScheduleEditor::follow()
{
    m_following = true;
    using Timing = ScheduleEditorModel::Timing;
    const ScheduleEditorModel::Form &form = m_model.form();
    // setText moves the cursor to the end. While the user types in the middle of the name, form
    // and widget already agree and the cursor stays put.
    if (m_name->text() != form.name)
        m_name->setText(form.name);
    // A path missing from the list gives -1 and a blank box, which formEdited then leaves out of
    // the form.
    const int project = m_project->findData(form.project);
    m_project->setCurrentIndex(project);
    if (m_prompt->toPlainText() != form.prompt)
        m_prompt->setPlainText(form.prompt);
    m_readOnly->setChecked(form.readOnly);
    m_timing->setCurrentIndex(int(form.timing));
    if (m_runAt->dateTime() != form.runAt)
        m_runAt->setDateTime(form.runAt);
    // Set only when it differs: setting the format, even the same one, sends the cursor back
    // to the hours, so the next step or digit would land there.
    const QString timeFormat = form.timing == Timing::hourly ? QStringLiteral("mm") : QStringLiteral("HH:mm");
    if (m_time->displayFormat() != timeFormat)
        m_time->setDisplayFormat(timeFormat);
    const QTime time(form.hour, form.minute);
    // Hourly compares the minute alone, as the hidden hour has no meaning there: form 9:20 and
    // picker 14:20 count as equal.
    if (form.timing == Timing::hourly ? m_time->time().minute() != form.minute : m_time->time() != time)
        m_time->setTime(time);
    m_timeTitle->setText(ScheduleEditorModel::timeFieldLabel(form.timing));
    m_weekday->setCurrentIndex(m_weekday->findData(form.weekday));
    if (m_cron->text() != form.customCron)
        m_cron->setText(form.customCron);
    // Hidden rows keep their values and formEdited still reads them, so switching to another
    // timing and back loses nothing.
    m_runAtRow->setVisible(form.timing == Timing::once);
    m_timeRow->setVisible(form.timing != Timing::once && form.timing != Timing::custom);
    m_weekdayRow->setVisible(form.timing == Timing::weekly);
    m_cronRow->setVisible(form.timing == Timing::custom);
    const auto preview = m_model.preview();
    m_preview->setVisible(bool(preview));
    if (preview) {
        m_preview->setText(preview->text);
        tint(m_preview, preview->color);
    }
    // Stopped first, so a wait planned for an earlier form does not outlive a switch to one
    // without runs, such as Once.
    m_previewTimer->stop();
    // The extra second puts the next reading past the run: one 90 seconds away waits 91. One five
    // hours away waits an hour, and follow then plans again.
    if (const auto changes = m_model.previewChangesAt()) {
        // At most an hour at a time: a run months away would not fit the timer.
        const qint64 wait = std::clamp<qint64>(m_model.now().msecsTo(*changes) + 1000, 1000, 3600 * 1000);
        m_previewTimer->start(int(wait));
    }
    const auto problem = m_model.problem();
    m_problem->setVisible(bool(problem));
    m_problem->setText(problem.value_or(QString()));
    tint(m_problem, DesignColors::danger);
    // A shown problem does not disable Save by itself, so the user can try again after a failure.
    m_save->setEnabled(m_model.canSave());
    rebuildModelMenu();
    m_following = false;
}

} // namespace kestrel
