/*
 * Builds the Files tab and keeps its widgets in step with a FilesPaneModel. The two pages, the
 * tree with its search and the open file with its header, sit in one stack. Clicks, keys and
 * typing go to the model or its browser, and the model's changed signal leads back to refresh(),
 * which picks the page, fills it from the model's present answers and then brings the question box
 * up to date. Because refresh() can run at any change, its steps compare with what is already
 * shown where doing them again would disturb the user. Typing in a draft takes a shorter way and
 * touches just the Save button.
 */
#include "desktop/files/filespane.h"

#include "desktop/files/codeview.h"
#include "desktop/files/filerowdelegate.h"
#include "desktop/files/filerowsmodel.h"
#include "desktop/files/fileviewer.h"
#include "desktop/files/markdownpage.h"
#include "desktop/files/panelabel.h"
#include "desktop/files/statuscolors.h"
#include "desktop/state/workspacestate.h"
#include "desktop/style/alertbox.h"
#include "desktop/style/elidedlabel.h"
#include "desktop/style/glyphs.h"
#include "desktop/text/markdowntext.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QButtonGroup>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {
namespace {

QToolButton *plainButton(const QString &text, const QString &tip)
{
    // Made without a parent; the layout it is added to gives it one. The texts are mostly single
    // signs, so the tip also serves as the name a screen reader speaks.
    auto *button = new QToolButton;
    button->setText(text);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}


} // namespace

FilesPane::FilesPane(FileBrowser &browser, TurnController *turn, WorkspaceState *state, QWidget *parent)
    : QWidget(parent), m_model(browser, turn, state), m_frames(new QTimer(this)), m_dark(isDarkPalette(palette())),
      m_modes(new QStackedWidget),
      m_search(new QLineEdit), m_clear(plainButton(QStringLiteral("\u2715"), QStringLiteral("Clear search"))),
      m_list(new QListView), m_rows(new FileRowsModel(browser, this)),
      m_notice(paneLabel({}, scaledFont(font(), 10), DesignColors::textMuted, m_dark)), m_busy(new QWidget),
      m_busyText(paneLabel({}, font(), DesignColors::textMuted, m_dark)),
      m_path(new QHBoxLayout), m_segments(new QWidget), m_previewSegment(new QToolButton), m_source(new QToolButton),
      m_edit(plainButton(QStringLiteral("\u270E"), FilesPaneModel::editTip)),
      m_cancel(new QPushButton(QStringLiteral("Cancel"))), m_save(new QPushButton(QStringLiteral("Save"))),
      m_saving(new QLabel(QStringLiteral("Saving\u2026"))), m_file(new QStackedWidget), m_viewer(new FileViewer),
      m_fileNotice(paneLabel({}, font(), DesignColors::textMuted, m_dark)), m_fileBusy(new QWidget),
      m_divider(new QWidget), m_gone(new QWidget), m_goneText(paneLabel({}, font(), DesignColors::text, m_dark)),
      m_saveAnew(new QPushButton(FilesPaneModel::saveAnewText))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_modes);
    // The order counts: refresh() picks the tree as page 0 and the file as page 1.
    m_modes->addWidget(treePage());
    m_modes->addWidget(filePage());
    // Connected before shown(), so a change that it announces already reaches refresh(). The
    // refresh() at the end fills the widgets even if nothing was announced.
    connectControls();
    m_model.shown();
    refresh();
}

// Tree mode: the quick-open field and the refresh button over the tree or the results.
QWidget *FilesPane::treePage()
{
    auto *tree = new QWidget;
    auto *treeColumn = new QVBoxLayout(tree);
    treeColumn->setContentsMargins(10, 0, 10, 8);
    treeColumn->setSpacing(8);
    auto *bar = new QHBoxLayout;
    bar->setSpacing(8);
    m_search->setPlaceholderText(FilesPaneModel::searchPlaceholder);
    // The field's built-in button stays off because m_clear does that work beside it.
    m_search->setClearButtonEnabled(false);
    // eventFilter() sees the field's keys first, so the arrows, Return and Escape can steer the
    // list while the focus stays in the field.
    m_search->installEventFilter(this);
    auto *reload = plainButton(QStringLiteral("\u21BB"), FilesPaneModel::refreshText);
    bar->addWidget(m_search, 1);
    bar->addWidget(m_clear);
    bar->addWidget(reload);
    treeColumn->addLayout(bar);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Rows of one height are laid out without measuring each: a folder of tens of thousands of
    // entries costs only the rows in sight.
    m_list->setUniformItemSizes(true);
    // The mark on a row comes from MarkedRole, so the view keeps no selection of its own that
    // could disagree with the browser's.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Without tracking, the view would hear of the mouse only while a button is held, and the
    // delegate's hover background depends on it.
    m_list->setMouseTracking(true);
    m_list->viewport()->setAttribute(Qt::WA_Hover);
    m_list->viewport()->setAutoFillBackground(false);
    // setItemDelegate() does not take ownership, so the list is made the parent to have the
    // delegate deleted with it.
    m_list->setItemDelegate(new FileRowDelegate(m_dark, m_list));
    m_frames->setInterval(Motion::frame * 2);
    // The timer carries no angle. It asks for a repaint, and the delegate reads its clock while
    // painting, so a late tick makes the spinner jump ahead but not run slow.
    connect(m_frames, &QTimer::timeout, m_list->viewport(), qOverload<>(&QWidget::update));
    m_list->setModel(m_rows);
    // The list, the notice and the busy widget have the same stretch, and refreshTree() shows one
    // of them at a time, so whichever is visible fills the area.
    treeColumn->addWidget(m_list, 1);
    // A notice (an empty folder, no match, why the listing or the index failed) stands in the
    // middle of the area, as the spinner does.
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setContentsMargins(20, 20, 20, 20);
    treeColumn->addWidget(m_notice, 1);
    // While the root is listed or the index is built: a small spinner centred in the area, with
    // the search's "Indexing files…" under it.
    auto *busyColumn = new QVBoxLayout(m_busy);
    busyColumn->addStretch(1);
    auto *spinner = new SpinnerGlyph(DesignColors::textMuted.resolve(m_dark), 16, m_busy);
    spinner->setObjectName(QStringLiteral("busySpinner"));
    busyColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    m_busyText->setText(FilesPaneModel::indexingText);
    busyColumn->addWidget(m_busyText);
    busyColumn->addStretch(1);
    treeColumn->addWidget(m_busy, 1);
    // Asks the browser to list anew; the rows follow through the model's changed signal like any
    // other change.
    connect(reload, &QToolButton::clicked, this, [this] { m_model.browser().refresh(); });
    return tree;
}

// File mode: the path with its controls over the viewer.
QWidget *FilesPane::filePage()
{
    auto *file = new QWidget;
    auto *fileColumn = new QVBoxLayout(file);
    fileColumn->setContentsMargins(0, 0, 0, 0);
    fileColumn->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(10, 0, 10, 8);
    header->setSpacing(6);
    auto *back = plainButton(QStringLiteral("\u2039"), FilesPaneModel::backTip);
    // Replaces the name that plainButton() took from the tip.
    back->setAccessibleName(QStringLiteral("Back to files"));
    header->addWidget(back);
    m_path->setSpacing(3);
    header->addLayout(m_path);
    header->addStretch(1);
    // Preview or source, as one two-part switch.
    auto *segmentRow = new QHBoxLayout(m_segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive unless told otherwise: checking one segment unchecks the other,
    // so refreshFile() has to check just the right one.
    auto *segmentGroup = new QButtonGroup(m_segments);
    for (QToolButton *segment : {m_previewSegment, m_source}) {
        segment->setCheckable(true);
        segment->setAutoRaise(false);
        segmentGroup->addButton(segment);
        segmentRow->addWidget(segment);
    }
    m_previewSegment->setText(QStringLiteral("Preview"));
    m_source->setText(QStringLiteral("Source"));
    header->addWidget(m_segments);
    header->addWidget(m_edit);
    header->addWidget(m_saving);
    header->addWidget(m_cancel);
    m_save->setToolTip(FilesPaneModel::saveTip);
    header->addWidget(m_save);
    auto *actions = plainButton(QStringLiteral("\u2026"), QStringLiteral("File actions"));
    header->addWidget(actions);
    fileColumn->addLayout(header);
    // A hairline under the header, across the whole tab.
    m_divider->setObjectName(QStringLiteral("headerDivider"));
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    tintRole(m_divider, QPalette::Window, DesignColors::hairline, m_dark);
    fileColumn->addWidget(m_divider);
    // A file deleted on the Mac while shown: said over it, with the way to put it back.
    auto *goneRow = new QHBoxLayout(m_gone);
    goneRow->setContentsMargins(12, 6, 12, 6);
    m_goneText->setWordWrap(true);
    goneRow->addWidget(m_goneText, 1);
    goneRow->addWidget(m_saveAnew);
    m_gone->setAutoFillBackground(true);
    tintRole(m_gone, QPalette::Window, DesignColors::surface, m_dark);
    // Stays out of the way until refreshFile() has a notice to put in it.
    m_gone->hide();
    fileColumn->addWidget(m_gone);
    connect(m_saveAnew, &QPushButton::clicked, &m_model, &FilesPaneModel::saveAnew);
    auto *content = new QVBoxLayout;
    content->setContentsMargins(10, 8, 10, 8);
    content->addWidget(m_file, 1);
    fileColumn->addLayout(content, 1);
    // The viewer, the error text and the spinner share one stack, and refreshFile() picks among
    // them by fileShows().
    m_file->addWidget(m_viewer);
    m_file->addWidget(m_fileNotice);
    // While the file is read: a small spinner centred in the area.
    auto *busyColumn = new QVBoxLayout(m_fileBusy);
    busyColumn->addStretch(1);
    auto *spinner = new SpinnerGlyph(DesignColors::textMuted.resolve(m_dark), 16, m_fileBusy);
    spinner->setObjectName(QStringLiteral("fileSpinner"));
    busyColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    busyColumn->addStretch(1);
    m_file->addWidget(m_fileBusy);
    connect(back, &QToolButton::clicked, &m_model, &FilesPaneModel::back);
    // The path is asked for at the click, not when the button is made, since the open file changes
    // while the button stays. The menu opens at the button's lower left corner.
    connect(actions, &QToolButton::clicked, this, [this, actions] {
        if (const auto path = m_model.browser().openPath())
            fileMenu(*path, false, actions->mapToGlobal(QPoint(0, actions->height())));
    });
    return file;
}

void FilesPane::connectControls()
{
    // textEdited tells of the user's typing alone. The setText() in refreshTree() does not raise
    // it, so the query cannot run in a circle between field and model.
    connect(m_search, &QLineEdit::textEdited, &m_model, &FilesPaneModel::setQuery);
    // Clears the query in the model, not the field; refreshTree() then brings the field's text in
    // line with it.
    connect(m_clear, &QToolButton::clicked, this, [this] { m_model.setQuery(QString()); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        // The same list shows two kinds of rows, so a row number means a place in the results or
        // in the tree, depending on what the model holds now.
        if (m_rows->showsResults()) {
            m_model.clickResult(index.row());
            return;
        }
        // A copy: the click changes the browser, and with it the model's rows.
        if (const FileBrowser::Row *row = m_rows->treeRow(index.row()))
            m_model.clickRow(FileBrowser::Row(*row));
    });
    connect(m_list, &QListView::customContextMenuRequested, this, [this](const QPoint &at) {
        // The position is in the viewport's coordinates, which is why the viewport also maps it to
        // the screen below. A click under the last row has no index and opens no menu.
        const QModelIndex index = m_list->indexAt(at);
        if (!index.isValid())
            return;
        // Both kinds of rows answer these two roles, so results get the same menu, as files.
        fileMenu(index.data(FileRowsModel::PathRole).toString(), index.data(FileRowsModel::DirectoryRole).toBool(),
                 m_list->viewport()->mapToGlobal(at));
    });
    // A shortcut made on the pane works while its window is active, wherever in that window the
    // focus is.
    auto *backKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), this);
    connect(backKey, &QShortcut::activated, &m_model, &FilesPaneModel::back);
    auto *saveKey = new QShortcut(QKeySequence::Save, this);
    connect(saveKey, &QShortcut::activated, &m_model, &FilesPaneModel::save);
    // Uses clicked, not toggled: refreshFile() checks these buttons from code, and that must not
    // come back as a choice by the user.
    connect(m_source, &QToolButton::clicked, this, [this] { m_model.setShowSource(true); });
    connect(m_previewSegment, &QToolButton::clicked, this, [this] { m_model.setShowSource(false); });
    m_edit->setAccessibleName(FilesPaneModel::editName);
    connect(m_edit, &QToolButton::clicked, this, [this] { m_model.browser().startEditing(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_model.browser().discardEdits(); });
    connect(m_save, &QPushButton::clicked, &m_model, &FilesPaneModel::save);
    // Typing changes only whether there is something to save.
    connect(&m_model.browser(), &FileBrowser::draftEdited, this, [this] { m_save->setEnabled(m_model.canSave()); });
    // One signal stands for whatever changed in the model, so the slot reads everything again.
    connect(&m_model, &FilesPaneModel::changed, this, &FilesPane::refresh);
    connect(&m_model, &FilesPaneModel::focusSearch, this, [this] {
        // The pointer turns null if the field is destroyed before the queued call runs, and the
        // call itself is dropped if the pane is gone.
        QPointer<QLineEdit> field(m_search);
        // After the tab has left file mode, on the next turn of the event loop.
        QMetaObject::invokeMethod(this, [field] {
            if (field)
                field->setFocus(Qt::ShortcutFocusReason);
        }, Qt::QueuedConnection);
    });
    connect(&m_model, &FilesPaneModel::releaseSearch, this, [this] {
        // The focus moves only if the search field has it, so it is not taken from another widget.
        // The list then receives the keys.
        if (m_search->hasFocus())
            m_list->setFocus();
    });
}

bool FilesPane::eventFilter(QObject *watched, QEvent *event)
{
    // The model is told, but the event goes on to the field, which still needs it to show its
    // cursor.
    if (watched == m_search && event->type() == QEvent::FocusIn)
        m_model.searchFocused();
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        // The model's answer decides who gets the key: true ends it here, false lets the field
        // handle it as usual.
        case Qt::Key_Down: return m_model.moveHighlight(1);
        case Qt::Key_Up: return m_model.moveHighlight(-1);
        case Qt::Key_Return:
        // Return and Escape are kept from the field whatever the model makes of them.
        case Qt::Key_Enter: m_model.submit(); return true;
        case Qt::Key_Escape: m_model.escape(); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FilesPane::setClock(Motion::Clock clock)
{
    // The clock belongs to the delegate that draws the rows. The two header spinners of the busy
    // pages are widgets of their own and are not reached from here.
    if (auto *rows = qobject_cast<FileRowDelegate *>(m_list->itemDelegate()))
        rows->setClock(std::move(clock));
}

bool FilesPane::turnsSpinners() const { return m_frames->isActive(); }

void FilesPane::refresh()
{
    // Only while a folder's listing is asked for: the tree is otherwise drawn when it changes.
    const bool spinning = !m_model.fileMode() && !Motion::reduced() && !m_model.browser().loadingFolders().isEmpty();
    // Starting a running QTimer begins its interval afresh, so refreshes in quick succession would
    // keep putting off the next frame. The timer is touched only when its state has to change.
    if (spinning != m_frames->isActive())
        spinning ? m_frames->start() : m_frames->stop();
    m_modes->setCurrentIndex(m_model.fileMode() ? 1 : 0);
    // Only the page in sight is filled. The other one is brought up to date when the mode changes
    // and refresh() runs again.
    if (m_model.fileMode())
        refreshFile();
    else
        refreshTree();
    // Outside the choice of page, because a question can stand over the tree as well as over a
    // file.
    refreshPrompt();
}

void FilesPane::refreshTree()
{
    FileBrowser &browser = m_model.browser();
    // setText() moves the cursor to the end and forgets the undo history, so it is left alone
    // while the user's own typing already matches.
    if (m_search->text() != browser.query())
        m_search->setText(browser.query());
    m_clear->setVisible(!browser.query().isEmpty());
    QString notice;
    bool busy = false;
    // Each case sets a notice, sets busy or updates the rows. In the first two the list keeps its
    // old rows, which is harmless to the eye since it is hidden below.
    if (!browser.query().isEmpty()) {
        switch (m_model.searchShows()) {
        case FilesPaneModel::SearchShows::indexing: busy = true; break;
        case FilesPaneModel::SearchShows::failed:
        case FilesPaneModel::SearchShows::noMatch: notice = m_model.searchNotice(); break;
        case FilesPaneModel::SearchShows::results:
            m_rows->showResults(m_model.results(), m_model.highlighted());
            // Keeps the highlighted result in sight as the arrow keys move it.
            m_list->scrollTo(m_rows->index(m_model.highlighted()));
            break;
        }
    } else {
        switch (m_model.treeShows()) {
        case FilesPaneModel::TreeShows::error:
        case FilesPaneModel::TreeShows::empty: notice = m_model.treeNotice(); break;
        case FilesPaneModel::TreeShows::loading: busy = true; break;
        case FilesPaneModel::TreeShows::rows: m_rows->showTree(); break;
        }
        // A row chosen elsewhere (a file opened from a link) is brought into sight once.
        if (browser.selection() != m_scrolledTo) {
            // Noted before the row is looked up, so later refreshes with the same selection leave
            // the user's scrolling alone. This comes after showTree(), which makes rowOf() know
            // the present rows.
            m_scrolledTo = browser.selection();
            if (const int row = m_scrolledTo ? m_rows->rowOf(*m_scrolledTo) : -1; row >= 0)
                m_list->scrollTo(m_rows->index(row));
        }
    }
    m_notice->setText(notice);
    m_notice->setVisible(!notice.isEmpty());
    m_busy->setVisible(busy);
    // The text speaks of indexing, so it goes with a search; a root folder being listed shows the
    // spinner alone.
    m_busyText->setVisible(busy && !browser.query().isEmpty());
    // The list is what remains when there is neither a notice nor something to wait for.
    m_list->setVisible(notice.isEmpty() && !busy);
}

void FilesPane::refreshFile()
{
    FileBrowser &browser = m_model.browser();
    // The path: folders to go back to, then the file's own name.
    while (QLayoutItem *item = m_path->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<FilesPaneModel::Segment> segments = m_model.segments();
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const FilesPaneModel::Segment segment = segments[i];
        // The separator goes before each segment but the first, so three segments get two of them.
        if (i > 0) {
            auto *separator = new QLabel(QStringLiteral("\u203A"));
            tintRole(separator, QPalette::WindowText, DesignColors::textFaint, m_dark);
            m_path->addWidget(separator);
        }
        if (segment.isFile) {
            // At the window's least width the name gives way, cut at its end with "…".
            auto *name = new ElidedLabel(segment.text);
            name->setObjectName(QStringLiteral("fileName"));
            QFont bold = name->font();
            bold.setBold(true);
            name->setFont(bold);
            name->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // The label may be cut short, so the tip holds the whole path.
            name->setToolTip(browser.openPath().value_or(QString()));
            m_path->addWidget(name);
        } else {
            auto *folder = plainButton(segment.text, segment.folder);
            // The segment is captured by value, because the list it comes from ends with this call
            // while the button lives on.
            connect(folder, &QToolButton::clicked, this, [this, segment] { m_model.clickSegment(segment); });
            m_path->addWidget(folder);
        }
    }
    // A widget added to a layout on screen shows a turn later: the header would be drawn without
    // the file's name first.
    for (int i = 0; i < m_path->count(); ++i)
        m_path->itemAt(i)->widget()->show();
    const bool editing = browser.editing();
    m_segments->setVisible(m_model.showsPreviewSwitch());
    (m_model.showSource() ? m_source : m_previewSegment)->setChecked(true);
    m_edit->setVisible(m_model.canStartEditing());
    m_cancel->setVisible(editing);
    m_save->setVisible(editing);
    // Set here for changes in the model; between those, typing updates it through draftEdited.
    m_save->setEnabled(m_model.canSave());
    m_saving->setVisible(editing && browser.saving());
    // A missing file goes before a read-only one: the row has space for one notice, and the button
    // to save anew belongs to the first kind alone.
    const QString gone = m_model.goneNotice();
    // The same row says why a file has no Edit.
    const QString notice = gone.isEmpty() ? m_model.readOnlyNotice() : gone;
    m_goneText->setText(notice);
    m_gone->setVisible(!notice.isEmpty());
    m_saveAnew->setVisible(!gone.isEmpty());
    // The button stays visible but disabled while a save is under way, so a second one cannot be
    // started from it.
    m_saveAnew->setEnabled(browser.canEdit() && !browser.saving());

    switch (m_model.fileShows()) {
    case FilesPaneModel::FileShows::loading:
        // Returns before showViewer(), which reads the content and so may run only once there is
        // some.
        m_file->setCurrentWidget(m_fileBusy);
        return;
    case FilesPaneModel::FileShows::error:
        // Relies on the model answering `error` only while the browser holds an error text; the
        // optional is read without a test.
        m_fileNotice->setText(*browser.contentError());
        m_file->setCurrentWidget(m_fileNotice);
        return;
    case FilesPaneModel::FileShows::viewer: break;
    }
    m_file->setCurrentWidget(m_viewer);
    showViewer();
}

void FilesPane::showViewer()
{
    FileBrowser &browser = m_model.browser();
    MarkdownText::Context context;
    context.fileLinks = browser.links().get();
    context.text = DesignColors::text.resolve(m_dark);
    context.background = DesignColors::background.resolve(m_dark);
    context.bodyPointSize = font().pointSizeF();
    // The content is read without a test, so this may be called only when fileShows() says
    // `viewer`. The draft is handed over while editing and is null otherwise, which tells the
    // viewer whether it shows the file's text or the document being edited.
    m_viewer->display(*browser.content(), m_model.showSource(), browser.line(),
                      browser.editing() ? browser.draftDocument() : nullptr, context, m_dark);
}

CodeView *FilesPane::code() const
{
    return m_viewer->code();
}

MarkdownPage *FilesPane::preview() const
{
    return m_viewer->markdown();
}

void FilesPane::refreshPrompt()
{
    const FilesPaneModel::Prompt prompt = m_model.prompt();
    // refresh() comes here at each change. A question already on screen is left as it is, or the
    // box would be rebuilt under the user's hand.
    if (prompt == m_shownPrompt)
        return;
    // Stored before the new box opens, so a refresh in the meantime does not open a second one.
    m_shownPrompt = prompt;
    if (m_prompt) {
        // Disconnected first, so that the old box, if it still closes, cannot give its cancel
        // answer to the next question. It is deleted later because this may run from a click on
        // one of its own buttons.
        m_prompt->disconnect(this);
        m_prompt->deleteLater();
        m_prompt = nullptr;
    }
    if (prompt == FilesPaneModel::Prompt::none)
        return;
    m_prompt = alertBox(m_model.promptTitle(), this);
    m_prompt->setInformativeText(m_model.promptMessage());
    m_prompt->setWindowModality(Qt::WindowModal);
    // Each answer acts on the question it was shown for; closing the box any other way is the
    // cancel answer.
    std::function<void()> cancel;
    switch (prompt) {
    case FilesPaneModel::Prompt::conflict: {
        QPushButton *overwrite = m_prompt->addButton(QStringLiteral("Overwrite"), QMessageBox::DestructiveRole);
        QPushButton *discard = m_prompt->addButton(QStringLiteral("Discard My Changes"), QMessageBox::ActionRole);
        // Has no click handler of its own: with the reject role it closes the box as rejected,
        // which runs `cancel` below.
        QPushButton *keep = m_prompt->addButton(QStringLiteral("Keep Editing"), QMessageBox::RejectRole);
        // Return takes the choice that loses nobody's work.
        m_prompt->setDefaultButton(keep);
        connect(overwrite, &QPushButton::clicked, &m_model, &FilesPaneModel::overwrite);
        connect(discard, &QPushButton::clicked, &m_model, &FilesPaneModel::discardMyChanges);
        cancel = [this] { m_model.keepEditing(); };
        break;
    }
    case FilesPaneModel::Prompt::missing: {
        QPushButton *anew = m_prompt->addButton(FilesPaneModel::saveAnewText, QMessageBox::AcceptRole);
        QPushButton *discard = m_prompt->addButton(QStringLiteral("Discard My Changes"), QMessageBox::DestructiveRole);
        QPushButton *keep = m_prompt->addButton(QStringLiteral("Keep Editing"), QMessageBox::RejectRole);
        // As with a conflict, Return keeps the draft rather than writing or dropping it.
        m_prompt->setDefaultButton(keep);
        connect(anew, &QPushButton::clicked, &m_model, &FilesPaneModel::saveAnew);
        connect(discard, &QPushButton::clicked, &m_model, &FilesPaneModel::discardMyChanges);
        cancel = [this] { m_model.keepEditing(); };
        break;
    }
    case FilesPaneModel::Prompt::saveFailed:
        // There is nothing to choose. The one button has the reject role, so pressing it and
        // closing the box both dismiss the failure in the model.
        m_prompt->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        cancel = [this] { m_model.dismissSaveFailure(); };
        break;
    case FilesPaneModel::Prompt::unsaved: {
        QPushButton *save = m_prompt->addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
        QPushButton *dont = m_prompt->addButton(QStringLiteral("Don't Save"), QMessageBox::DestructiveRole);
        // Cancel needs no pointer, for it too is answered through `cancel`, which here gives up
        // the move away from the file.
        m_prompt->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        connect(save, &QPushButton::clicked, &m_model, &FilesPaneModel::saveThenGo);
        connect(dont, &QPushButton::clicked, &m_model, &FilesPaneModel::dontSave);
        cancel = [this] { m_model.cancelNavigation(); };
        break;
    }
    case FilesPaneModel::Prompt::launchFailed:
        m_prompt->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        cancel = [this] { m_model.dismissLaunchFailure(); };
        break;
    // Already returned for above; listed so that the switch names every value it can meet.
    case FilesPaneModel::Prompt::none: break;
    }
    // Each case that gets here has set `cancel`. A new kind of question must do so too, since
    // calling an empty std::function throws.
    connect(m_prompt, &QMessageBox::rejected, this, cancel);
    // open() returns at once and the answer arrives later as a signal, so the rest of the window's
    // event handling is not held up inside refresh().
    m_prompt->open();
}

void FilesPane::fileMenu(const QString &path, bool folder, const QPoint &at)
{
    FileBrowser &browser = m_model.browser();
    // Paths in the browser are relative to the project: "src/a.cpp" in "/work/app" becomes
    // "/work/app/src/a.cpp".
    const QString absolute = browser.project() + u'/' + path;
    QMenu menu(this);
    // The actions hold their own copies of the strings, so they do not depend on the rows or the
    // open file staying the same while the menu is up.
    menu.addAction(QStringLiteral("Copy Path"), this, [absolute] { QApplication::clipboard()->setText(absolute); });
    menu.addAction(QStringLiteral("Copy Relative Path"), this, [path] { QApplication::clipboard()->setText(path); });
    // Only this computer's own files can be shown in its file manager or opened by its programs.
    if (m_model.filesAreLocal()) {
        menu.addSeparator();
        menu.addAction(QStringLiteral("Reveal in File Manager"), this, [this, path] { m_model.revealInFileManager(path); });
        if (!folder)
            menu.addAction(QStringLiteral("Open with Default App"), this,
                           [this, path] { m_model.openWithDefaultApp(path); });
    }
    // Reload concerns the file on show, so a menu opened on a row of the tree does not offer it.
    // With no open file the comparison is false.
    if (m_model.fileMode() && browser.openPath() == path) {
        menu.addSeparator();
        menu.addAction(QStringLiteral("Reload"), &m_model, &FilesPaneModel::reload);
    }
    // exec() waits until the menu closes, so a menu on the stack lives long enough.
    menu.exec(at);
}

} // namespace kestrel
