/*
 * Draws the settings page for model sources from the state of its ModelSourcesModel and hands the
 * user's clicks back to that model. Each changed signal runs follow(), which asks for a redraw
 * with rebuildNow() and then opens or closes the editor, review sheet and confirmation to match
 * the model. rebuild() fills column() from top to bottom: header, banners, problem line, sources
 * and check settings. Its widgets are made anew from the model, so anything that must survive a
 * redraw belongs in the model. A dialog that ends reports back to the model, which keeps the two
 * in step.
 */
#include "desktop/pages/modelsourcespage.h"

#include "desktop/style/icons.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// A row the whole of which answers a double click.
class SourceRow : public QWidget {
public:
    // May stay empty; the handler tests it before the call.
    std::function<void()> doubleClicked;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        // Only the left button counts, so a double right click does nothing.
        if (event->button() == Qt::LeftButton && doubleClicked)
            doubleClicked();
    }
};

// One line of text, shortened in the middle when it does not fit.
class MiddleElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // QLabel would ask for room for the whole line, and a long URL would then keep the page from
    // narrowing. A floor of 40 pixels lets the layout squeeze the label, and the paint code
    // shortens what no longer fits.
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

protected:
    // Replaces QLabel's own painting. text() keeps the full string and the shortening is worked
    // out at each paint, so a label made wider shows more again. Text that fits is drawn
    // unchanged.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
    }
};

// Takes the family from the system's fixed font and the size from like: at 10 points and a scale
// of 0.8 the result is 8 points. like must be sized in points, because pointSizeF() gives -1 for a
// font set in pixels.
QFont monospace(const QFont &like, qreal scale)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF() * scale);
    return font;
}

} // namespace

// Delegates with default options, so the set-up lives in one constructor.
ModelSourcesPage::ModelSourcesPage(LocalModelSources &store, QWidget *parent)
    : ModelSourcesPage(store, ModelSourcesModel::Options{}, parent)
{
}

ModelSourcesPage::ModelSourcesPage(LocalModelSources &store, ModelSourcesModel::Options options, QWidget *parent)
    : SettingsPage(parent), m_model(store, std::move(options))
{
    setObjectName(QStringLiteral("modelSourcesPage"));
    connect(&m_model, &ModelSourcesModel::changed, this, &ModelSourcesPage::follow);
    // Draws the page without going through follow(), so construction opens no dialog; a later
    // changed signal does that if the model asks for one.
    rebuildNow();
}

// Takes the dialogs down while m_model still exists. They are given the page as parent, and left
// to the base class they would be destroyed after the members, when their handlers could reach a
// model that is gone. Deleting a null pointer does nothing, so a dialog that is not open needs no
// test.
ModelSourcesPage::~ModelSourcesPage()
{
    // Comes first, so that a change the model reports while the dialogs go away cannot run
    // follow() on a page that is being destroyed.
    disconnect(&m_model, nullptr, this, nullptr);
    delete m_editor;
    delete m_review;
    delete m_confirmation;
}

// Minimising and restoring the window sends show and hide events too, so the model can be told of
// several appearances over the page's life.
void ModelSourcesPage::showEvent(QShowEvent *event)
{
    SettingsPage::showEvent(event);
    m_model.appeared();
}

void ModelSourcesPage::hideEvent(QHideEvent *event)
{
    SettingsPage::hideEvent(event);
    m_model.disappeared();
}

// Brings the dialogs in line with the model. For the editor and the review sheet the test runs
// both ways: wanted but not held means open one, held but no longer wanted means close it. Because
// the held pointer is part of the test, a further change signal while a dialog is up does not open
// a second one.
void ModelSourcesPage::follow()
{
    rebuildNow();
    LocalModelSources &store = *m_model.store();
    if (m_model.editor() && !m_editor) {
        m_editor = new ModelSourceEditor(store, m_model.editor()->source, this);
        // finished comes for accept and reject alike, so the model drops its editor state however
        // the dialog ends.
        connect(m_editor, &QDialog::finished, this, [this] { m_model.closeEditor(); });
        // open() returns at once, unlike exec(), so the rest of this method still runs while the
        // dialog is up.
        m_editor->open();
    } else if (!m_model.editor() && m_editor) {
        m_editor->close();
    }
    if (m_model.reviewing() && !m_review) {
        m_review = new ModelSyncReviewSheet(store, this);
        connect(m_review, &QDialog::finished, this, [this] { m_model.closeReview(); });
        m_review->open();
    } else if (!m_model.reviewing() && m_review) {
        m_review->close();
    }
    // Nothing here closes the box when pendingDelete() is cleared; its two callbacks confirm or
    // dismiss the removal in the model.
    if (m_model.pendingDelete() && !m_confirmation)
        m_confirmation = confirm(this, m_model.removeTitle(), ModelSourcesModel::removeMessage.toString(),
                                 QStringLiteral("Remove Source"), [this] { m_model.confirmRemove(); },
                                 [this] { m_model.dismissRemove(); });
}

// Lays out icon, texts and button in one row, with the texts taking the spare width. The caller
// creates and connects the button and names the card; the card takes over the button as its child.
// The card itself has no parent until the caller adds it to a layout.
QWidget *ModelSourcesPage::banner(const QString &symbol, const AdaptiveColor &tint, const QString &headline,
                                  const QString &explanation, QPushButton *button)
{
    auto *card = new Card;
    auto *h = new QHBoxLayout(card);
    h->setContentsMargins(16, 16, 16, 16);
    h->setSpacing(12);
    auto *icon = new QLabel(card);
    icon->setPixmap(Icons::tinted(symbol, color(tint), 22));
    h->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel *title = text(headline, DesignColors::text, 1.0, QFont::DemiBold, card);
    title->setObjectName(QStringLiteral("headline"));
    texts->addWidget(title);
    texts->addWidget(text(explanation, DesignColors::textMuted, 0.95, QFont::Normal, card));
    h->addLayout(texts, 1);
    button->setParent(card);
    h->addWidget(button, 0, Qt::AlignTop);
    return card;
}

void ModelSourcesPage::rebuild()
{
    QPushButton *add = addHeader(ModelSourcesModel::title.toString(), ModelSourcesModel::intro.toString(),
                                 QStringLiteral("Add Source"), {});
    add->setObjectName(QStringLiteral("addSource"));
    // Connected straight to the model: the page does not act on the click itself but learns of the
    // outcome through changed.
    connect(add, &QPushButton::clicked, &m_model, &ModelSourcesModel::addSource);

    // An empty optional means no banner; otherwise its value becomes the headline.
    if (const auto summary = m_model.reviewBanner()) {
        auto *review = new QPushButton(QStringLiteral("Review…"));
        review->setObjectName(QStringLiteral("review"));
        review->setDefault(true);
        review->setAutoDefault(true);
        connect(review, &QPushButton::clicked, &m_model, &ModelSourcesModel::review);
        QWidget *card = banner(QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), DesignColors::accent, *summary,
                               ModelSourcesModel::reviewText.toString(), review);
        card->setObjectName(QStringLiteral("reviewBanner"));
        column()->addWidget(card);
    }
    if (m_model.showsRestartBanner()) {
        auto *restart = new QPushButton(QStringLiteral("Restart OpenCode"));
        restart->setObjectName(QStringLiteral("restart"));
        connect(restart, &QPushButton::clicked, &m_model, &ModelSourcesModel::restart);
        QWidget *card = banner(QStringLiteral("arrow.clockwise.circle.fill"), DesignColors::warning,
                               ModelSourcesModel::restartTitle.toString(), ModelSourcesModel::restartText.toString(),
                               restart);
        card->setObjectName(QStringLiteral("restartBanner"));
        column()->addWidget(card);
    }
    if (const auto problem = m_model.problemLine())
        addErrorLine(*problem, DesignColors::danger);
    addSources();
    addCheckSettings();
}

// Adds exactly one card to the column, either the invitation to add a first source or the list of
// rows. The two carry different object names, so they can be told apart from outside.
void ModelSourcesPage::addSources()
{
    const QList<ModelSourcesModel::Row> rows = m_model.rows();
    auto *card = new Card;
    auto *list = new QVBoxLayout(card);
    if (rows.isEmpty()) {
        card->setObjectName(QStringLiteral("emptyCard"));
        list->setContentsMargins(16, 16, 16, 16);
        list->setSpacing(8);
        list->addWidget(text(ModelSourcesModel::emptyTitle.toString(), DesignColors::text, 1.0, QFont::DemiBold, card));
        list->addWidget(text(ModelSourcesModel::emptyText.toString(), DesignColors::textMuted, 0.95, QFont::Normal, card));
        list->addSpacing(4);
        auto *add = new QPushButton(QStringLiteral("Add Source…"), card);
        add->setObjectName(QStringLiteral("addFirstSource"));
        connect(add, &QPushButton::clicked, &m_model, &ModelSourcesModel::addSource);
        list->addWidget(add, 0, Qt::AlignLeft);
        column()->addWidget(card);
        return;
    }
    card->setObjectName(QStringLiteral("sources"));
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // The line goes before each row but the first, so three rows get two lines and none is
        // left hanging at the end.
        if (i > 0)
            list->addWidget(hairline(card, 0, color(DesignColors::hairline)));
        QWidget *row = rowWidget(rows[i]);
        row->setParent(card);
        list->addWidget(row);
    }
    column()->addWidget(card);
}

QWidget *ModelSourcesPage::rowWidget(const ModelSourcesModel::Row &row)
{
    auto *widget = new SourceRow;
    // Copied because the handlers below run long after row, a reference into the caller's list,
    // has gone.
    const QString id = row.id;
    widget->doubleClicked = [this, id] { m_model.edit(id); };
    // The widget is named by provider, while the handlers address the source by its id.
    widget->setObjectName(u"source:" + row.providerID);
    widget->setAccessibleName(row.displayName + u", " + row.status.text);
    auto *h = new QHBoxLayout(widget);
    h->setContentsMargins(14, 14, 14, 14);
    h->setSpacing(12);

    auto *toggle = new Switch(widget);
    toggle->setObjectName(QStringLiteral("enabledSwitch"));
    // Set before toggled is connected, so that drawing the current state is not passed on as a
    // change made by the user.
    toggle->setChecked(row.enabled);
    toggle->setAccessibleName(row.displayName + u" checked");
    toggle->setToolTip(QStringLiteral("Whether this source takes part in checks"));
    connect(toggle, &Switch::toggled, &m_model, [this, id](bool on) { m_model.setEnabled(id, on); });
    auto *toggleHolder = new QVBoxLayout;
    toggleHolder->setContentsMargins(0, 2, 0, 0);
    toggleHolder->addWidget(toggle);
    // The stretch holds the switch at the top when the text beside it grows taller.
    toggleHolder->addStretch();
    h->addLayout(toggleHolder);

    auto *info = new QVBoxLayout;
    info->setSpacing(3);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    QLabel *name = text(row.displayName, row.enabled ? DesignColors::text : DesignColors::textMuted, 1.0,
                        QFont::DemiBold, widget);
    name->setObjectName(QStringLiteral("name"));
    name->setWordWrap(false);
    titleLine->addWidget(name);
    QLabel *badge = text(row.providerID, DesignColors::textMuted, 1.0, QFont::Normal, widget);
    badge->setObjectName(QStringLiteral("providerBadge"));
    badge->setFont(monospace(badge->font(), 0.8));
    badge->setWordWrap(false);
    badge->setContentsMargins(6, 2, 6, 2);
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; color: %2; }")
                             .arg(styleSheetColor(color(DesignColors::fill)),
                                  styleSheetColor(color(DesignColors::textMuted))));
    titleLine->addWidget(badge);
    titleLine->addStretch();
    info->addLayout(titleLine);

    auto *url = new MiddleElidedLabel(row.baseURL, widget);
    url->setObjectName(QStringLiteral("baseURL"));
    url->setFont(monospace(url->font(), 0.92));
    QPalette muted = url->palette();
    // MiddleElidedLabel paints with this palette entry, so the muted colour has to be set here.
    muted.setColor(QPalette::WindowText, color(DesignColors::textMuted));
    url->setPalette(muted);
    // Gives the full address when the label has shortened it.
    url->setToolTip(row.baseURL);
    info->addWidget(url);

    auto *statusLine = new QHBoxLayout;
    statusLine->setSpacing(5);
    // Without a symbol no label is made, so the status text starts at the left edge.
    if (row.status.symbol) {
        auto *symbol = new QLabel(widget);
        symbol->setPixmap(Icons::tinted(*row.status.symbol, color(row.status.color), 12));
        statusLine->addWidget(symbol, 0, Qt::AlignTop);
    }
    QLabel *status = text(row.status.text, row.status.color, 0.85, QFont::Normal, widget);
    status->setObjectName(QStringLiteral("statusLine"));
    statusLine->addWidget(status, 1);
    info->addLayout(statusLine);
    h->addLayout(info, 1);

    QToolButton *actions = actionsButton(QStringLiteral("Source actions"), widget);
    actions->setObjectName(QStringLiteral("sourceActions"));
    actions->setIcon(QIcon(Icons::tinted(QStringLiteral("ellipsis.circle"), color(DesignColors::textMuted), 16)));
    QMenu *menu = actions->menu();
    menu->addAction(QStringLiteral("Edit…"), &m_model, [this, id] { m_model.edit(id); });
    // Passes no id: it calls the same checkNow as the button in the check settings, and only
    // whether it can be chosen depends on the row.
    QAction *check = menu->addAction(QStringLiteral("Check Now"), &m_model, &ModelSourcesModel::checkNow);
    check->setEnabled(row.canCheck);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Remove…"), &m_model, [this, id] { m_model.askToRemove(id); });
    h->addWidget(actions, 0, Qt::AlignTop);
    return widget;
}

// Builds the picker and check button on one line and the notes below it: when the last check ran,
// if known, where the page writes to, and one line for each override warning.
void ModelSourcesPage::addCheckSettings()
{
    auto *settings = new QVBoxLayout;
    settings->setSpacing(12);
    settings->setContentsMargins(0, 8, 0, 0);

    auto *line = new QHBoxLayout;
    QLabel *label = text(QStringLiteral("Check sources"), DesignColors::text);
    label->setWordWrap(false);
    line->addWidget(label);
    auto *picker = new QComboBox;
    picker->setObjectName(QStringLiteral("autoCheck"));
    picker->setAccessibleName(QStringLiteral("Check sources"));
    const auto options = ModelSourcesModel::autoCheckOptions();
    for (const auto &option : options) {
        picker->addItem(option.title, int(option.value));
        // The item just added is the last, so count() - 1 is its index: 2 for the third option. If
        // no option matches, the box stays on its first item, which Qt selects on insertion.
        if (option.value == m_model.autoCheck())
            picker->setCurrentIndex(picker->count() - 1);
    }
    // activated comes only from a choice by the user, so the setCurrentIndex() above cannot write
    // the setting back. The value is read from the item data, so it does not depend on the order
    // of the options.
    connect(picker, &QComboBox::activated, &m_model, [this, picker](int index) {
        m_model.setAutoCheck(LocalModelSources::AutoCheck(picker->itemData(index).toInt()));
    });
    line->addWidget(picker);
    line->addStretch();
    if (m_model.checking()) {
        auto *progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("progress"));
        // A minimum and maximum of 0 turn the bar into a busy indicator, since no measure of
        // progress is given.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(48, 6);
        line->addWidget(progress);
    }
    auto *check = new QPushButton(m_model.checkTitle());
    check->setObjectName(QStringLiteral("checkNow"));
    check->setEnabled(m_model.canCheck());
    connect(check, &QPushButton::clicked, &m_model, &ModelSourcesModel::checkNow);
    line->addWidget(check);
    settings->addLayout(line);

    auto *footer = new QVBoxLayout;
    footer->setSpacing(4);
    if (const auto checked = m_model.lastCheckedLine()) {
        QLabel *last = text(*checked, DesignColors::textFaint, 0.85);
        last->setObjectName(QStringLiteral("lastChecked"));
        footer->addWidget(last);
    }
    QLabel *writes = text(m_model.writesToLine(), DesignColors::textFaint, 0.85);
    writes->setObjectName(QStringLiteral("writesTo"));
    footer->addWidget(writes);
    for (const QString &warning : m_model.overrideWarnings()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(5);
        auto *symbol = new QLabel;
        symbol->setPixmap(Icons::tinted(QStringLiteral("exclamationmark.triangle"), color(DesignColors::warning), 12));
        row->addWidget(symbol, 0, Qt::AlignTop);
        QLabel *label = text(warning, DesignColors::warning, 0.85);
        label->setObjectName(QStringLiteral("overrideWarning"));
        row->addWidget(label, 1);
        footer->addLayout(row);
    }
    settings->addLayout(footer);
    // The widgets made above without a parent get one here, when their layout joins the column.
    column()->addLayout(settings);
}

} // namespace kestrel
