/*
 * Builds a page of scheduled tasks from a model's state and passes what the user does back to that
 * model. When the model emits changed, the page is built again, and the editor and the delete
 * confirmation are opened to match the model's state. Two lighter paths keep the widgets in place:
 * followTimes() rewrites the texts that depend on the clock, and styleChips() recolours the filter
 * chips while a choice eases in. Both find their widgets by object name, so the names given while
 * building must stay in step with those lookups. Search text, filter and the editor's target live
 * in the model and so outlast a rebuild.
 */
#include "desktop/pages/schedulepage.h"

#include "desktop/state/agentstores.h"
#include "desktop/style/icons.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// A status dot: filled in the outcome's colour, or an empty ring before any run.
class RingDot : public QWidget {
public:
    RingDot(std::optional<QColor> fill, QColor ring, QWidget *parent) : QWidget(parent), m_fill(fill), m_ring(ring)
    {
        setFixedSize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_fill) {
            p.setPen(Qt::NoPen);
            p.setBrush(*m_fill);
            p.drawEllipse(QRectF(rect()));
        } else {
            p.setPen(QPen(m_ring, 1.5));
            p.setBrush(Qt::NoBrush);
            // The pen is centred on the outline, so the ellipse is pulled in by half its width:
            // 1.5 / 2 = 0.75 on each side. The stroke then ends exactly at the edge of the 10 px
            // widget instead of being cut off.
            p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        }
    }

private:
    std::optional<QColor> m_fill;
    QColor m_ring;
};

// A row that answers a click anywhere outside its controls, and Return, Enter or Space while
// it has the keyboard: Tab stops on it before its own controls.
class ClickRow : public QWidget {
public:
    explicit ClickRow(std::function<void()> clicked) : m_clicked(std::move(clicked))
    {
        setCursor(Qt::PointingHandCursor);
        // A plain QWidget takes no keyboard focus by default; without this policy keyPressEvent()
        // would get no keys and Tab would pass the row by.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The widget that took the press also gets the release, even when the pointer has left it.
        // Checking the position lets the user cancel a click by dragging off the row before
        // letting go.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_clicked();
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // Enter on the number pad arrives with KeypadModifier set, so that one modifier is masked
        // out. Ctrl+Return or Shift+Space still count as modified and go on to the base class, as
        // do auto-repeats, so holding a key down triggers the row once.
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && !event->isAutoRepeat()
            && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
            m_clicked();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    std::function<void()> m_clicked;
};

} // namespace

// The projects are kept only to be handed to each editor that opens. The model's signals are
// connected before the first build, and the page has its content before it is ever shown.
SchedulePage::SchedulePage(ScheduleStore &store, ModelStore &models, QList<Project> projects,
                           ScheduleListModel::Options options, QWidget *parent)
    : SettingsPage(parent), m_model(store, std::move(options)), m_models(&models), m_projects(std::move(projects))
{
    setObjectName(QStringLiteral("schedulePage"));
    connect(&m_model, &ScheduleListModel::changed, this, &SchedulePage::follow);
    connect(&m_model, &ScheduleListModel::timesChanged, this, &SchedulePage::followTimes);
    m_chipMotion.setInterval(Motion::frame);
    // The timer is only set up here. styleChips() starts it when it finds chips in motion and
    // stops it again on the tick that finds them at rest.
    connect(&m_chipMotion, &QTimer::timeout, this, &SchedulePage::styleChips);
    rebuildNow();
}

SchedulePage::~SchedulePage()
{
    // Cut the model off first: a change it emits during the teardown would otherwise run follow()
    // and rebuild a page that is going away. Both windows are then deleted here rather than left
    // to the parent's child cleanup, because their handlers call m_model, which is destroyed as
    // soon as this body ends.
    disconnect(&m_model, nullptr, this, nullptr);
    delete m_editor;
    delete m_confirmation;
}

void SchedulePage::showEvent(QShowEvent *event)
{
    SettingsPage::showEvent(event);
    // Runs each time the page is shown, not just the first time, so the model hears of every
    // return to it.
    m_model.appeared();
}

// Brings the widgets and windows in line with the model. It can run many times while a window is
// open, so the checks on m_editor and m_confirmation keep a second one from opening over the
// first. An open editor keeps the task it was given at the start; later changes don't replace its
// options.
void SchedulePage::follow()
{
    rebuildNow();
    if (m_model.editor() && !m_editor && m_models) {
        ScheduleEditorModel::Options options;
        options.projects = m_projects;
        options.existing = m_model.editor()->existing;
        options.templateTask = m_model.editor()->templateTask;
        m_editor = new ScheduleEditor(*m_model.store(), *m_models, std::move(options), this);
        // However the dialog ends, the model is told, so its editor state doesn't stay set and
        // reopen the dialog on the next change. When the model cleared that state first, follow()
        // closes the dialog and closeEditor() can be called with no editor set.
        connect(m_editor, &QDialog::finished, this, [this] { m_model.closeEditor(); });
        // open() returns at once, unlike exec(), so follow() finishes and later changes from the
        // model are still handled while the dialog is up.
        m_editor->open();
    } else if (!m_model.editor() && m_editor) {
        m_editor->close();
    }
    if (m_model.pendingDelete() && !m_confirmation)
        m_confirmation = confirm(this, m_model.deleteTitle(), ScheduleListModel::deleteMessage.toString(),
                                 QStringLiteral("Delete"), [this] { m_model.confirmDelete(); },
                                 [this] { m_model.dismissDelete(); });
}

// Called once per rebuild and then on each tick of m_chipMotion. It only recolours existing chips,
// so an easing doesn't need the page to be rebuilt for each frame.
void SchedulePage::styleChips()
{
    for (const ScheduleListModel::Filter filter : ScheduleListModel::filters) {
        // The name must be put together just as in rebuild(); a chip that isn't found is skipped.
        auto *chip = findChild<QPushButton *>(u"filter:" + ScheduleListModel::filterLabel(filter));
        if (!chip)
            continue;
        const double selected = m_model.chipSelected(filter);
        QColor fill = color(DesignColors::fill);
        // Scales the fill's own alpha rather than replacing it: a fill with alpha 0.2 gets 0.05 at
        // a selected value of 0.25, its full 0.2 at 1, and is invisible at 0.
        fill.setAlphaF(float(fill.alphaF() * selected));
        const QString sheet =
            QStringLiteral("QPushButton { border: none; border-radius: 8px; padding: 6px 12px; color: %1; background: %2; }")
                .arg(styleSheetColor(blend(color(DesignColors::textMuted), color(DesignColors::text), selected)),
                     styleSheetColor(fill));
        // Setting a style sheet makes Qt work out the widget's style again even when the text is
        // the same, so chips whose colours did not move are left alone.
        if (chip->styleSheet() != sheet)
            chip->setStyleSheet(sheet);
    }
    // An active timer is not started again, since start() would begin its interval anew.
    if (!m_model.chipsMoving())
        m_chipMotion.stop();
    else if (!m_chipMotion.isActive())
        m_chipMotion.start();
}

// Rewrites texts in place instead of rebuilding, so keyboard focus, the search cursor and an open
// menu are not disturbed when only the clock has moved. The dot, colours and switch are not
// touched here; they follow a rebuild.
void SchedulePage::followTimes()
{
    for (const ScheduleListModel::Row &row : m_model.rows()) {
        for (QWidget *widget : findChildren<QWidget *>(u"task:" + row.task.id)) {
            widget->setAccessibleName(accessibleName(row));
            if (auto *status = widget->findChild<QLabel *>(QStringLiteral("statusLine")))
                status->setText(row.statusLine);
            // Rows built without an outcome text have no such label, so the lookup may find
            // nothing.
            if (auto *outcome = widget->findChild<QLabel *>(QStringLiteral("outcome")))
                outcome->setText(outcomeLine(row));
        }
    }
}

// Shared by rowWidget() and followTimes(), so the spoken name keeps the same form when the status
// line moves on.
QString SchedulePage::accessibleName(const ScheduleListModel::Row &row)
{
    return row.name + u", " + row.statusLine;
}

// The trailing chevron marks a row whose click opens a run instead of the editor. The label's text
// must come from here both when built and when refreshed, or the chevron would vanish with the
// first time update.
QString SchedulePage::outcomeLine(const ScheduleListModel::Row &row)
{
    return row.outcomeText + (row.hasLatestRun ? QStringLiteral("  \u203A") : QString());
}

void SchedulePage::rebuild()
{
    QPushButton *add = addHeader(ScheduleListModel::title.toString(), ScheduleListModel::intro.toString(),
                                 QStringLiteral("New Task"), [this] { m_model.refresh(); });
    add->setObjectName(QStringLiteral("newTask"));
    connect(add, &QPushButton::clicked, &m_model, &ScheduleListModel::newTask);

    auto *search = new QLineEdit;
    search->setObjectName(QStringLiteral("search"));
    search->setPlaceholderText(QStringLiteral("Search scheduled tasks"));
    // Set before textChanged is connected. Otherwise each rebuild would send the restored text
    // back to the model as if the user had typed it.
    search->setText(m_model.search());
    search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 14px; "
                                         "padding: 5px 12px; }")
                              .arg(styleSheetColor(color(DesignColors::surface)), styleSheetColor(color(DesignColors::text)),
                                   styleSheetColor(color(DesignColors::hairline))));
    search->addAction(QIcon(Icons::tinted(QStringLiteral("magnifyingglass"), color(DesignColors::textFaint), 14)),
                      QLineEdit::LeadingPosition);
    // Shown only while something is typed.
    QAction *clear = search->addAction(QIcon(Icons::tinted(QStringLiteral("xmark.circle.fill"), color(DesignColors::textFaint), 14)),
                                       QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clearSearch"));
    clear->setText(ScheduleListModel::clearSearchText.toString());
    clear->setToolTip(ScheduleListModel::clearSearchText.toString());
    // The restored text above went in before the connections existed, so the starting visibility
    // has to be set by hand.
    clear->setVisible(!m_model.search().isEmpty());
    // Clearing the field emits textChanged, which both hides this button and empties the model's
    // search; no separate call is needed.
    connect(clear, &QAction::triggered, search, &QLineEdit::clear);
    connect(search, &QLineEdit::textChanged, clear, [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    connect(search, &QLineEdit::textChanged, &m_model, &ScheduleListModel::setSearch);
    column()->addWidget(search);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(4);
    for (const ScheduleListModel::Filter filter : ScheduleListModel::filters) {
        const bool chosen = m_model.filter() == filter;
        auto *chip = new QPushButton(ScheduleListModel::filterLabel(filter));
        chip->setObjectName(u"filter:" + ScheduleListModel::filterLabel(filter));
        chip->setFlat(true);
        chip->setCheckable(true);
        // The checked state alone changes no colours, as the chips' style sheet has no rule for
        // it. The colours come from styleChips(), while the font weight below switches at once
        // with the rebuild.
        chip->setChecked(chosen);
        chip->setCursor(Qt::PointingHandCursor);
        QFont font = chip->font();
        font.setWeight(chosen ? QFont::Medium : QFont::Normal);
        chip->setFont(font);
        connect(chip, &QPushButton::clicked, &m_model, [this, filter] { m_model.setFilter(filter); });
        chips->addWidget(chip);
    }
    chips->addStretch();
    column()->addLayout(chips);
    // Must come after the chips' layout has joined the column: until then the chips have no
    // parent, and findChild() on the page would not reach them.
    styleChips();

    if (const auto error = m_model.errorLine())
        addErrorLine(*error);

    const QList<ScheduleListModel::Row> rows = m_model.rows();
    // No rows, no card: an empty list leaves only the placeholder, if the model asks for one.
    if (!rows.isEmpty()) {
        auto *card = new Card;
        card->setObjectName(QStringLiteral("tasks"));
        auto *list = new QVBoxLayout(card);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            // Lines go between rows only, so three rows get two.
            if (i > 0)
                list->addWidget(hairline(card, 40, color(DesignColors::hairline)));
            QWidget *row = rowWidget(rows[i]);
            row->setParent(card);
            list->addWidget(row);
        }
        column()->addWidget(card);
    }
    switch (m_model.placeholder()) {
    case ScheduleListModel::Placeholder::progress: addProgress(); break;
    case ScheduleListModel::Placeholder::empty: addEmptyText(m_model.emptyText()); break;
    case ScheduleListModel::Placeholder::none: break;
    }
    if (const auto note = m_model.timeZoneNote()) {
        QLabel *label = text(*note, DesignColors::textFaint, 0.85);
        label->setObjectName(QStringLiteral("timeZoneNote"));
        column()->addWidget(label);
    }
    if (m_model.showsSuggestions()) {
        auto *section = new QVBoxLayout;
        section->setSpacing(4);
        QLabel *heading = text(QStringLiteral("Suggestions"), DesignColors::textMuted, 1.0, QFont::DemiBold);
        heading->setContentsMargins(0, 12, 0, 8);
        section->addWidget(heading);
        for (const ScheduleListModel::Suggestion &suggestion : ScheduleListModel::suggestions())
            section->addWidget(suggestionWidget(suggestion));
        column()->addLayout(section);
    }
}

// Builds one row without a parent; the caller puts it in the card. The actions capture the task's
// id, not its data, so the model looks the task up when the action happens. Only the Pause or
// Resume choice rests on the copy taken here, which lasts until the next rebuild.
QWidget *SchedulePage::rowWidget(const ScheduleListModel::Row &row)
{
    const QString id = row.task.id;
    auto *widget = new ClickRow([this, id] { m_model.open(id); });
    widget->setObjectName(u"task:" + id);
    widget->setAccessibleName(accessibleName(row));
    // Tells in words what ScheduleListModel::open() will do: the latest run when there is one, the
    // editor otherwise.
    widget->setAccessibleDescription(row.hasLatestRun ? QStringLiteral("Opens the latest run") : QStringLiteral("Opens the editor"));
    auto *h = new QHBoxLayout(widget);
    h->setContentsMargins(16, 12, 16, 12);
    h->setSpacing(12);
    auto *dotHolder = new QVBoxLayout;
    dotHolder->setContentsMargins(0, 5, 0, 0);
    // Without a last outcome there is no colour, and the dot is drawn as a ring.
    dotHolder->addWidget(new RingDot(row.dot ? std::optional(color(*row.dot)) : std::nullopt, color(DesignColors::textFaint), widget));
    dotHolder->addStretch();
    h->addLayout(dotHolder);

    auto *info = new QVBoxLayout;
    info->setSpacing(3);
    QLabel *name = text(row.name, row.muted ? DesignColors::textMuted : DesignColors::text, 1.0, QFont::Medium, widget);
    name->setWordWrap(false);
    // A label with text interaction would keep mouse events for itself. Without it they pass to
    // the ClickRow below, so a click on the words counts as a click on the row. The other labels
    // in the row need the same.
    name->setTextInteractionFlags(Qt::NoTextInteraction);
    name->setMinimumWidth(0);
    // With Ignored, the width of the name's text doesn't count in the layout, so a long name can't
    // force the page wider.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Shows only the name's first line, cut with an ellipsis at 520 px: "Check mail\nthen reply"
    // is shown as "Check mail". The accessible name still holds all of it.
    name->setText(name->fontMetrics().elidedText(row.name.section(u'\n', 0, 0), Qt::ElideRight, 520));
    info->addWidget(name);
    QLabel *status = text(row.statusLine, DesignColors::textMuted, 0.95, QFont::Normal, widget);
    status->setObjectName(QStringLiteral("statusLine"));
    status->setTextInteractionFlags(Qt::NoTextInteraction);
    info->addWidget(status);
    if (!row.outcomeText.isEmpty()) {
        QLabel *outcome = text(outcomeLine(row), row.outcomeFailed ? DesignColors::danger : DesignColors::textFaint, 0.85,
                               QFont::Normal, widget);
        outcome->setObjectName(QStringLiteral("outcome"));
        outcome->setTextInteractionFlags(Qt::NoTextInteraction);
        info->addWidget(outcome);
    }
    h->addLayout(info, 1);
    h->addSpacing(12);

    if (row.showsSwitch) {
        auto *toggle = new Switch(widget);
        toggle->setObjectName(QStringLiteral("enabledSwitch"));
        toggle->setChecked(row.switchOn);
        toggle->setToolTip(row.switchTip);
        toggle->setAccessibleName(QStringLiteral("Enabled"));
        // The switch shows what the Mac stores: it moves when the answer comes.
        connect(toggle, &Switch::clicked, &m_model, [this, id, toggle](bool on) {
            // By the time clicked arrives the switch has already flipped, so it is put back first.
            // Turning a task off gives on = false: the switch returns to on, and the model is
            // asked to disable the task. Nothing of the row is used after that request.
            toggle->setChecked(!on);
            m_model.setEnabled(id, on);
        });
        h->addWidget(toggle, 0, Qt::AlignTop);
    }
    const ScheduledTask task = row.task;
    // A completed task gets neither Pause nor Resume, here or in the context menu.
    const bool completed = ScheduleText::taskState(task) == ScheduleText::TaskState::completed;
    QToolButton *actions = actionsButton(QStringLiteral("Task actions"), widget);
    actions->setObjectName(QStringLiteral("taskActions"));
    QMenu *menu = actions->menu();
    // Left out without a latest run, because open() would then lead to the editor, which "Edit…"
    // already offers.
    if (row.hasLatestRun)
        menu->addAction(QStringLiteral("Open Latest Run"), &m_model, [this, id] { m_model.open(id); });
    menu->addAction(QStringLiteral("Run Now"), &m_model, [this, id] { m_model.runNow(id); });
    if (!completed) {
        // Label and request come from the same value: an enabled task reads "Pause" and sends
        // false, a paused one reads "Resume" and sends true.
        const bool on = task.isEnabled();
        menu->addAction(on ? QStringLiteral("Pause") : QStringLiteral("Resume"), &m_model,
                        [this, id, on] { m_model.setEnabled(id, !on); });
    }
    menu->addAction(QStringLiteral("Edit…"), &m_model, [this, id] { m_model.edit(id); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), &m_model, [this, id] { m_model.askToDelete(id); });
    h->addWidget(actions, 0, Qt::AlignTop);

    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is made afresh for each request and lives on the stack, which works because exec()
    // returns only once it has closed. Using the row as the connection's context ends the
    // connection with the row.
    connect(widget, &QWidget::customContextMenuRequested, widget, [this, widget, id, completed, task](const QPoint &at) {
        QMenu context;
        context.addAction(QStringLiteral("Run Now"), &m_model, [this, id] { m_model.runNow(id); });
        if (!completed) {
            const bool on = task.isEnabled();
            context.addAction(on ? QStringLiteral("Pause") : QStringLiteral("Resume"), &m_model,
                              [this, id, on] { m_model.setEnabled(id, !on); });
        }
        context.addAction(QStringLiteral("Edit…"), &m_model, [this, id] { m_model.edit(id); });
        context.addAction(QStringLiteral("Delete"), &m_model, [this, id] { m_model.askToDelete(id); });
        // The signal gives the point in the row's own coordinates, while exec() expects a screen
        // position.
        context.exec(widget->mapToGlobal(at));
    });
    return widget;
}

// Builds a suggestion as a clickable row like a task's, but with no controls of its own. Choosing
// it hands only the id to the model; the editor then opens through follow(), with the template the
// model holds.
QWidget *SchedulePage::suggestionWidget(const ScheduleListModel::Suggestion &suggestion)
{
    const QString id = suggestion.id;
    auto *widget = new ClickRow([this, id] { m_model.useSuggestion(id); });
    widget->setObjectName(u"suggestion:" + id);
    widget->setAccessibleName(suggestion.name);
    widget->setAccessibleDescription(QStringLiteral("Opens a new task from this suggestion"));
    auto *h = new QHBoxLayout(widget);
    h->setContentsMargins(0, 10, 0, 10);
    h->setSpacing(12);
    auto *icon = new QLabel(widget);
    icon->setPixmap(Icons::tinted(suggestion.symbol, color(suggestion.tint), 16));
    // A fixed width keeps the names in one column even when the symbols differ in width.
    icon->setFixedWidth(20);
    icon->setContentsMargins(0, 2, 0, 0);
    h->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *line = new QHBoxLayout;
    line->setSpacing(8);
    QLabel *name = text(suggestion.name, DesignColors::text, 1.0, QFont::Medium, widget);
    name->setWordWrap(false);
    name->setTextInteractionFlags(Qt::NoTextInteraction);
    line->addWidget(name);
    // The schedule is worded by the model from the suggestion's template task, so the page needs
    // no cron reading of its own.
    QLabel *cadence = text(m_model.cadence(suggestion.templateTask()), DesignColors::textFaint, 0.95, QFont::Normal, widget);
    cadence->setWordWrap(false);
    cadence->setTextInteractionFlags(Qt::NoTextInteraction);
    line->addWidget(cadence);
    // Takes up the spare width, so the schedule stays right beside the name instead of drifting
    // across the row.
    line->addStretch();
    texts->addLayout(line);
    QLabel *blurb = text(suggestion.blurb, DesignColors::textMuted, 0.95, QFont::Normal, widget);
    blurb->setTextInteractionFlags(Qt::NoTextInteraction);
    texts->addWidget(blurb);
    h->addLayout(texts, 1);
    return widget;
}

} // namespace kestrel
