/*
 * Shows the review of pending plans as a dialog: a fixed frame built once in the constructor, and
 * a scrolling list of cards that rebuild() replaces whenever the model or the palette changes.
 * Clicks go to ModelSyncReviewModel, whose changed signal leads back to rebuild() and whose
 * finished signal closes the dialog. The sheet keeps no review state in its widgets, so opening a
 * preview also takes the way through the model and a redraw.
 */
#include "desktop/pages/modelsyncreviewsheet.h"

#include "desktop/pages/settingspage.h"
#include "desktop/style/icons.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// Makes a label without a parent; the layout it is added to provides one. The size is scaled from
// the ordinary label font even for monospace text, so both kinds follow the same base. Text is set
// as plain, so an id or detail that contains markup is shown as written. Monospace labels do not
// wrap.
QLabel *label(const QString &text, const AdaptiveColor &color, bool dark, qreal scale = 1.0,
              QFont::Weight weight = QFont::Normal, bool monospace = false)
{
    auto *l = new QLabel(text);
    QFont font = monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : l->font();
    font.setPointSizeF(l->font().pointSizeF() * scale);
    font.setWeight(weight);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color.resolve(dark));
    l->setPalette(p);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(!monospace);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The sheet's own background, whatever the platform style paints for dialogs.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Resolved at each paint, so the background follows a palette change without help from
        // rebuild().
        QPainter(this).fillRect(rect(), DesignColors::background.resolve(isDarkPalette(palette())));
    }
};

} // namespace

ModelSyncReviewSheet::ModelSyncReviewSheet(LocalModelSources &store, QWidget *parent) : QDialog(parent), m_model(store)
{
    setObjectName(QStringLiteral("modelSyncReview"));
    setWindowTitle(ModelSyncReviewModel::title.toString());
    setMinimumSize(640, 420);
    resize(720, 600);
    // Closing deletes the sheet, so whoever keeps a pointer to it needs one that notices, such as
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *backdrop = new Backdrop(this);
    outer->addWidget(backdrop);
    auto *layout = new QVBoxLayout(backdrop);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);

    const bool dark = isDarkPalette(palette());
    auto *header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(label(ModelSyncReviewModel::title.toString(), DesignColors::text, dark, 1.4, QFont::DemiBold));
    header->addWidget(label(ModelSyncReviewModel::intro.toString(), DesignColors::textMuted, dark));
    layout->addLayout(header);

    m_scroll = new QScrollArea(backdrop);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the card list take the width of the view, so long texts wrap instead of needing the
    // horizontal bar that is switched off below.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_cards = new QWidget(m_scroll);
    m_cards->setObjectName(QStringLiteral("cards"));
    m_cardList = new QVBoxLayout(m_cards);
    m_cardList->setContentsMargins(0, 0, 0, 0);
    m_cardList->setSpacing(12);
    m_scroll->setWidget(m_cards);
    layout->addWidget(m_scroll, 1);

    m_failure = new QLabel(backdrop);
    m_failure->setObjectName(QStringLiteral("failure"));
    m_failure->setWordWrap(true);
    m_failure->setTextFormat(Qt::PlainText);
    layout->addWidget(m_failure);

    layout->addWidget(hairline(backdrop, 0, DesignColors::hairline.resolve(dark)));
    auto *footer = new QHBoxLayout;
    m_footer = new QLabel(backdrop);
    m_footer->setObjectName(QStringLiteral("footer"));
    m_footer->setWordWrap(true);
    footer->addWidget(m_footer, 1);
    m_notNow = new QPushButton(QStringLiteral("Not Now"), backdrop);
    m_notNow->setObjectName(QStringLiteral("notNow"));
    m_notNow->setAutoDefault(false);
    footer->addWidget(m_notNow);
    m_apply = new QPushButton(QStringLiteral("Apply and Restart OpenCode"), backdrop);
    m_apply->setObjectName(QStringLiteral("apply"));
    // Return applies the plans; "Not Now" gives up autoDefault above so that it does not take over
    // that role when focused.
    m_apply->setDefault(true);
    footer->addWidget(m_apply);
    layout->addLayout(footer);

    // Escape rejects the dialog, which puts the plans off like "Not Now".
    connect(m_notNow, &QPushButton::clicked, &m_model, &ModelSyncReviewModel::putOff);
    connect(m_apply, &QPushButton::clicked, &m_model, &ModelSyncReviewModel::apply);
    // Both a written apply and "Not Now" end in accept(), so the dialog's result does not tell
    // them apart.
    connect(&m_model, &ModelSyncReviewModel::finished, this, &QDialog::accept);
    connect(&m_model, &ModelSyncReviewModel::changed, this, &ModelSyncReviewSheet::rebuild);
    // Comes last because it uses the scroll area, the card list, both labels and the apply button.
    rebuild();
}

// The colours of the cards are fixed when they are made, so a switch between light and dark needs
// new cards.
void ModelSyncReviewSheet::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        rebuild();
}

// Replaces the cards and refreshes the failure line, the footer and the apply button from the
// model. The widgets of the frame are reused, and only their text, colours and state are set
// again.
void ModelSyncReviewSheet::rebuild()
{
    // A call that arrives during a redraw is dropped, so the list is not cleared while it is being
    // filled.
    if (m_rebuilding)
        return;
    m_rebuilding = true;
    const bool dark = isDarkPalette(palette());
    // Read before the cards are cleared and put back afterwards, so that opening a preview does
    // not throw the reader back to the top.
    const int scrolled = m_scroll->verticalScrollBar()->value();
    clearLayout(m_cardList);
    // The transparent background lets the Backdrop show behind the cards.
    m_scroll->setStyleSheet(DesignColors::scrollBarSheet(dark)
                            + QStringLiteral(" QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    for (const ModelSyncReviewModel::Card &card : m_model.cards())
        m_cardList->addWidget(cardWidget(card));
    // Takes up spare height, so a few cards stay at the top instead of spreading out.
    m_cardList->addStretch();
    m_scroll->verticalScrollBar()->setValue(scrolled);

    const auto failure = m_model.failure();
    m_failure->setText(failure.value_or(QString()));
    // Hidden without a failure, so the empty label takes no room in the layout.
    m_failure->setVisible(failure.has_value());
    QPalette red = m_failure->palette();
    red.setColor(QPalette::WindowText, DesignColors::danger.resolve(dark));
    m_failure->setPalette(red);
    // Asked each time the sheet is drawn anew.
    m_footer->setText(m_model.footer());
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_footer->setFont(small);
    QPalette faint = m_footer->palette();
    faint.setColor(QPalette::WindowText, DesignColors::textFaint.resolve(dark));
    m_footer->setPalette(faint);
    m_apply->setEnabled(m_model.canApply());
    m_rebuilding = false;
}

// Builds the widget for one plan: heading, sections, count of unchanged models and the switch for
// the preview. Card here is the widget class, while ModelSyncReviewModel::Card is the data it is
// filled from.
QWidget *ModelSyncReviewSheet::cardWidget(const ModelSyncReviewModel::Card &card)
{
    const bool dark = isDarkPalette(palette());
    auto *widget = new Card(m_cards);
    widget->setObjectName(u"plan:" + card.providerID);
    auto *v = new QVBoxLayout(widget);
    v->setContentsMargins(16, 14, 16, 14);
    v->setSpacing(10);

    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(label(card.providerID, DesignColors::text, dark, 1.05, QFont::DemiBold, true));
    if (card.isNewProvider) {
        QLabel *badge = label(QStringLiteral("NEW PROVIDER"), DesignColors::textMuted, dark, 0.7, QFont::Medium);
        badge->setObjectName(QStringLiteral("newProvider"));
        // label() wraps text that is not monospace; the badge has to stay on one line.
        badge->setWordWrap(false);
        badge->setContentsMargins(6, 2, 6, 2);
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; }")
                                 .arg(styleSheetColor(DesignColors::fill.resolve(dark))));
        head->addWidget(badge);
    }
    head->addStretch();
    QLabel *after = label(card.modelsAfter, DesignColors::textFaint, dark, 0.85);
    after->setWordWrap(false);
    head->addWidget(after);
    v->addLayout(head);

    for (const ModelSyncReviewModel::Section &section : card.sections) {
        auto *block = new QVBoxLayout;
        block->setSpacing(3);
        block->addWidget(label(section.title, section.color, dark, 0.85, QFont::DemiBold));
        for (const ModelSyncReviewModel::Row &row : section.rows) {
            auto *line = new QHBoxLayout;
            line->setSpacing(8);
            QLabel *main = label(row.main, DesignColors::text, dark, 0.95, QFont::Normal, true);
            line->addWidget(main, 0, Qt::AlignTop);
            if (!row.details.isEmpty()) {
                QLabel *details = label(row.details, DesignColors::textMuted, dark, 0.85);
                details->setContentsMargins(0, 1, 0, 0);
                line->addWidget(details, 1, Qt::AlignTop);
            } else {
                // Fills the place of the missing details, so the main text stays at the left.
                line->addStretch(1);
            }
            block->addLayout(line);
        }
        v->addLayout(block);
    }
    if (card.unchanged)
        v->addWidget(label(*card.unchanged, DesignColors::textFaint, dark, 0.85));

    auto *disclosure = new QToolButton(widget);
    disclosure->setObjectName(QStringLiteral("showBlock"));
    disclosure->setText(ModelSyncReviewModel::showBlock.toString());
    disclosure->setCheckable(true);
    // Set before toggled is connected. Otherwise drawing an open card would already call the model
    // from within rebuild().
    disclosure->setChecked(card.showingJSON);
    disclosure->setArrowType(card.showingJSON ? Qt::DownArrow : Qt::RightArrow);
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setAutoRaise(true);
    disclosure->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 0; }")
                                  .arg(styleSheetColor(DesignColors::textMuted.resolve(dark))));
    // Copied for the handler, which outlives the card data: that belongs to a list which lasts
    // only for the loop in rebuild().
    const QString provider = card.providerID;
    connect(disclosure, &QToolButton::toggled, &m_model,
            [this, provider](bool open) { m_model.setShowingJSON(provider, open); });
    v->addWidget(disclosure, 0, Qt::AlignLeft);
    if (card.showingJSON) {
        auto *preview = new QPlainTextEdit(widget);
        preview->setObjectName(QStringLiteral("preview"));
        preview->setReadOnly(true);
        // Keeps each line of the JSON on one line, which the height worked out below relies on.
        preview->setLineWrapMode(QPlainTextEdit::NoWrap);
        preview->setPlainText(card.preview);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(font().pointSizeF() * 0.9);
        preview->setFont(mono);
        // The last line has no newline after it, hence the 1. With a line spacing of 15, ten lines
        // give 15 * 10 + 16 = 166 pixels; thirty would give 466 and are held at 320, where the
        // preview scrolls inside itself. The font must be set before this, as its metrics decide
        // the height.
        const int lines = int(card.preview.count(u'\n')) + 1;
        preview->setFixedHeight(std::min(320, preview->fontMetrics().lineSpacing() * lines + 16));
        preview->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: 8px; "
                                              "padding: 4px; }")
                                   .arg(styleSheetColor(DesignColors::fill.resolve(dark)),
                                        styleSheetColor(DesignColors::text.resolve(dark))));
        v->addWidget(preview);
    }
    return widget;
}

} // namespace kestrel
