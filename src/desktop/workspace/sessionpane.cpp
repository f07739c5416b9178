#include "desktop/workspace/sessionpane.h"

#include "desktop/conversation/composerwidget.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/icons.h"
#include "desktop/workspace/paletteviews.h"

#include <QHBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSplitter>

#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

// Holds one child on the conversation's column, centred: a child that draws its panel `inset`
// inside its edges is that much wider, so that the panel is what lines up.
QWidget *centred(QWidget *child, QWidget *parent, int inset = 0)
{
    auto *holder = new QWidget(parent);
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(TranscriptLayout::gutter - inset, 0, TranscriptLayout::gutter - inset, 0);
    row->addStretch();
    child->setParent(holder);
    child->setMaximumWidth(SessionPane::contentWidth + 2 * inset);
    row->addWidget(child, 100);
    row->addStretch();
    holder->setSizePolicy(child->sizePolicy());
    return holder;
}

// Until a conversation view is installed: the composer's text alone, bound to the pane.
ConversationParts bareConversation(SessionPaneModel &pane, QWidget *parent)
{
    auto *transcript = new QWidget(parent);
    transcript->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *composer = new QLineEdit(parent);
    composer->setPlaceholderText(QStringLiteral("Message"));
    composer->setMinimumHeight(36);
    composer->setText(pane.input());
    QObject::connect(composer, &QLineEdit::textEdited, &pane, &SessionPaneModel::setInput);
    QObject::connect(&pane, &SessionPaneModel::inputChanged, composer, [composer, &pane] {
        if (composer->text() != pane.input())
            composer->setText(pane.input());
    });
    return {transcript, composer};
}

} // namespace

SessionPane::SessionPane(std::unique_ptr<SessionPaneModel> model, const ConversationFactory &conversation,
                         QWidget *parent)
    : QWidget(parent), m_model(std::move(model))
{
    // The conversation's column, and the inspector's beside it at the width the user gives it.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_split = new QSplitter(Qt::Horizontal, this);
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(5);
    row->addWidget(m_split);
    auto *conversationSide = new QWidget(m_split);
    m_column = new QVBoxLayout(conversationSide);
    m_column->setContentsMargins(0, 0, 0, 12);
    m_column->setSpacing(0);
    m_split->addWidget(conversationSide);
    m_split->setStretchFactor(0, 1);
    connect(m_split, &QSplitter::splitterMoved, this, [this] {
        if (m_parts.inspector && m_parts.inspector->isVisible())
            m_model->state().setInspectorWidth(m_parts.inspector->width());
    });
    applyLook();

    auto *bar = new QHBoxLayout;
    m_bar = bar;
    bar->setContentsMargins(16, 10, 10, 10);
    m_title = new QLabel(m_model->inputs().title, conversationSide);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAccessibleName(QStringLiteral("Title"));
    m_inspector = new QToolButton(conversationSide);
    m_inspector->setAutoRaise(true);
    m_inspector->setAccessibleName(QStringLiteral("Toggle inspector"));
    m_inspector->setToolTip(QStringLiteral("Toggle inspector"));
    bar->addWidget(m_title, 1);
    bar->addWidget(m_inspector);
    m_column->addLayout(bar);

    // The suggestions are placed by hand in their holder: it opens to the list's height from
    // the composer's edge, clipping the list meanwhile rather than squeezing it.
    m_slashHolder = new QWidget(conversationSide);
    m_slashHolder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_slashHolder->setFixedHeight(0);
    m_slashHolder->hide();
    m_slashHolder->installEventFilter(this);
    m_slash = new SlashPaletteView(m_slashHolder);
    m_slashMotion.setInterval(Motion::frame);
    connect(&m_slashMotion, &QTimer::timeout, this, &SessionPane::moveSlash);
    m_column->addWidget(new QWidget(conversationSide), 1); // the transcript's place
    m_column->addWidget(m_slashHolder);
    m_column->addSpacing(8);
    m_column->addWidget(new QWidget(conversationSide)); // the composer's place

    setConversation((conversation ? conversation : bareConversation)(*m_model, conversationSide));

    connect(m_inspector, &QToolButton::clicked, this,
            [this] { m_model->state().setInspectorShown(!m_model->state().inspectorShown()); });
    connect(m_model.get(), &SessionPaneModel::pendingApprovalsChanged, this, &SessionPane::updateInspectorButton);
    connect(&m_model->state(), &WorkspaceState::flagsChanged, this, &SessionPane::updateInspector);
    connect(m_model.get(), &SessionPaneModel::inputChanged, this, &SessionPane::updateSlash);
    connect(m_model.get(), &SessionPaneModel::suggestionsChanged, this, &SessionPane::updateSlash);
    connect(&m_model->state().commands(), &CommandStore::changed, this, &SessionPane::updateSlash);
    connect(m_slash, &SlashPaletteView::picked, m_model.get(), &SessionPaneModel::insert);
    updateSlash();
    updateInspectorButton();
}

SessionPane::~SessionPane()
{
    // The conversation's widgets and objects read the pane model: they go before it.
    const QList<QWidget *> children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(children);
}

void SessionPane::setTitle(const QString &title) { m_title->setText(title); }

void SessionPane::setConversation(ConversationParts parts)
{
    QWidget *side = m_split->widget(0);
    const auto swap = [this, side](int index, QWidget *widget, bool transcript) {
        QLayoutItem *old = m_column->itemAt(index);
        if (!widget)
            widget = new QWidget(side);
        // The transcript centres its own column and keeps its scroll bar at the pane's edge.
        // The composer draws its panel 10 inside its edges: the panel lines up with the cards.
        QWidget *holder = transcript ? widget : centred(widget, side, 10);
        if (transcript) {
            widget->setParent(side);
            holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        m_column->insertWidget(index, holder, transcript ? 1 : 0);
        m_column->removeItem(old);
        delete old->widget();
        delete old;
    };
    swap(1, parts.transcript, true);
    swap(m_column->count() - 1, parts.composer, false);
    delete m_parts.status;
    delete m_parts.inspector;
    if (parts.status) {
        parts.status->setParent(side);
        m_bar->insertWidget(1, parts.status);
    }
    if (parts.inspector) {
        parts.inspector->setMinimumWidth(inspectorWidth.minimum);
        parts.inspector->setMaximumWidth(inspectorWidth.maximum);
        m_split->addWidget(parts.inspector);
        m_split->setStretchFactor(1, 0);
    }
    // The send button's shortcuts reach it from anywhere in the pane: the transcript, a card, the inspector.
    if (auto *composer = qobject_cast<ComposerWidget *>(parts.composer))
        composer->setShortcutScope(this);
    m_parts = parts;
    updateInspector();
}

int SessionPane::wantedInspectorWidth() const
{
    return std::clamp(m_model->state().inspectorWidth().value_or(inspectorWidth.ideal), inspectorWidth.minimum,
                      inspectorWidth.maximum);
}

void SessionPane::updateInspector()
{
    if (!m_parts.inspector)
        return;
    const bool shown = m_model->state().inspectorShown();
    const bool appears = shown && m_parts.inspector->isHidden();
    m_parts.inspector->setVisible(shown);
    if (appears || m_split->sizes().value(1) != wantedInspectorWidth())
        placeSplit();
}

void SessionPane::placeSplit()
{
    if (!m_parts.inspector || m_parts.inspector->isHidden())
        return;
    const int whole = std::max(m_split->width() - m_split->handleWidth(), 0);
    const int inspector = wantedInspectorWidth();
    // Sizes before the first layout only set the proportion: the full width is known later.
    m_split->setSizes({std::max(whole - inspector, 1), inspector});
}

void SessionPane::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The window grows or shrinks the conversation; the inspector keeps the user's width.
    placeSplit();
}

void SessionPane::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyLook();
}

void SessionPane::applyLook()
{
    // A hairline between the conversation and the inspector; the handle around it is what a drag takes.
    const QColor line = DesignColors::hairline.resolve(isDarkPalette(palette()));
    const QString sheet = QStringLiteral("QSplitter::handle { background: transparent; border-left: 1px solid %1; }")
                              .arg(line.name(QColor::HexArgb));
    if (m_split->styleSheet() != sheet)
        m_split->setStyleSheet(sheet);
}

void SessionPane::setClock(Motion::Clock clock)
{
    m_clock = std::move(clock);
}

double SessionPane::slashOpacity() const
{
    return m_slashFade.value(m_clock());
}

void SessionPane::updateSlash()
{
    // Leaving, the list keeps what it showed last while it closes.
    const std::optional<QList<AgentCommand>> suggestions = m_model->slashSuggestions();
    if (suggestions) {
        m_slash->setCommands(*suggestions);
        m_slashNatural = m_slash->sizeHint().height();
    }
    const double height = suggestions ? m_slashNatural : 0;
    const double shown = suggestions ? 1 : 0;
    const double now = m_clock();
    if (m_slashHeight.target() != height) {
        m_slashHeight.setTarget(height, now, Motion::quick, Motion::easeOut);
        m_slashMotion.start();
    }
    if (m_slashFade.target() != shown) {
        m_slashFade.setTarget(shown, now, Motion::quick, Motion::easeOut);
        m_slashMotion.start();
    }
    placeSlash();
    moveSlash();
}

void SessionPane::moveSlash()
{
    const double now = m_clock();
    const int height = int(std::lround(m_slashHeight.value(now)));
    m_slashHolder->setVisible(height > 0);
    m_slashHolder->setFixedHeight(height);
    const double opacity = m_slashFade.value(now);
    // An effect only while it fades: at rest the list draws as it is, its own shadow included.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_slash->graphicsEffect());
    if (opacity < 1) {
        if (!effect) {
            effect = new QGraphicsOpacityEffect(m_slash);
            m_slash->setGraphicsEffect(effect);
        }
        effect->setOpacity(opacity);
    } else if (effect) {
        m_slash->setGraphicsEffect(nullptr);
    }
    if (!m_slashHeight.running(now) && !m_slashFade.running(now))
        m_slashMotion.stop();
}

void SessionPane::placeSlash()
{
    // At most the column's width, centred, at the top of its holder at its own full height.
    const int room = std::max(m_slashHolder->width() - 2 * TranscriptLayout::gutter, 0);
    const int width = std::min(room, contentWidth);
    m_slash->setGeometry((m_slashHolder->width() - width) / 2, 0, width, m_slashNatural);
}

bool SessionPane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_slashHolder && event->type() == QEvent::Resize)
        placeSlash();
    return QWidget::eventFilter(watched, event);
}

void SessionPane::updateInspectorButton()
{
    const bool dark = isDarkPalette(palette());
    const qreal scale = devicePixelRatioF();
    QPixmap symbol = Icons::tinted(QStringLiteral("sidebar.right"), DesignColors::textMuted.resolve(dark), 18, scale);
    if (m_model->pendingApprovals() > 0) {
        // A dot at the top-trailing corner: the agent waits for an answer.
        QPainter painter(&symbol);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(DesignColors::warning.resolve(dark));
        painter.drawEllipse(QRectF(18 - 7 + 1, -1, 7, 7));
    }
    m_inspector->setIcon(QIcon(symbol));
}

void SessionPane::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), DesignColors::background.resolve(isDarkPalette(palette())));
}

} // namespace kestrel
