/*
 * Shows one conversation as a transcript above a centred column holding a permission card, a
 * question card and, once setComposer() is called, a composer. When the turn controller reports a
 * change, refreshCards() fills the cards that should show, hands their request ids to reveal(),
 * and placeCards() turns each transition's value into height, opacity and visibility. A timer
 * repeats placeCards() until neither card is moving. A subagent's page wraps such a view around a
 * controller it creates itself.
 */
#include "desktop/conversation/conversationview.h"

#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/style/designcolors.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrel {

// `now` is copied into m_now before it is moved into the transcript; that holds because m_now is
// declared before m_transcript, so keep that order in the class.
ConversationView::ConversationView(TurnController &turn, std::function<Date()> now, QWidget *parent, Cards cards)
    : QWidget(parent),
      m_turn(turn),
      m_now(now),
      m_cards(cards),
      m_transcript(new TranscriptView(turn, std::move(now))),
      m_column(new QWidget),
      m_columnLayout(new QVBoxLayout(m_column)),
      m_permission(new PermissionCardWidget([this](const PermissionAnswer &answer) {
          if (!m_turn.permission())
              return;
          // The id is noted before the reply goes out, so a refreshCards() set off by the reply
          // can already match it. answered() is emitted there and not here.
          m_answered.answering(m_turn.permission()->id);
          m_turn.replyPermission(answer, m_turn.permission()->id);
      })),
      m_question(new QuestionCardWidget([this](const QList<QStringList> &answers) {
          if (!m_turn.question())
              return;
          m_turn.answerQuestion(m_turn.question()->id, answers);
          Q_EMIT answered();
      }))
{
    applyLook();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_transcript, 1);
    // Cards and composer share the transcript's column, at most 640 wide and centred.
    auto *centre = new QHBoxLayout;
    // The column has stretch factor 1 and the side stretches 0, so it takes the width first and
    // they share what its maximum leaves: a 1000 wide view gives 640 in the middle and 180 on each
    // side.
    centre->addStretch();
    m_column->setMaximumWidth(TranscriptLayout::columnWidth);
    m_columnLayout->setContentsMargins(TranscriptLayout::gutter, 0, TranscriptLayout::gutter, 16);
    m_columnLayout->setSpacing(12);
    m_columnLayout->addWidget(m_permission);
    m_columnLayout->addWidget(m_question);
    centre->addWidget(m_column, 1);
    centre->addStretch();
    layout->addLayout(centre);
    connect(m_transcript, &TranscriptView::openRoute, this, &ConversationView::openRoute);
    connect(m_transcript, &TranscriptView::openFile, this, &ConversationView::openFile);
    connect(&turn, &TurnController::changed, this, &ConversationView::refreshCards);
    connect(m_permission, &PermissionCardWidget::keyboardReleased, this, &ConversationView::answered);
    connect(m_question, &QuestionCardWidget::keyboardReleased, this, &ConversationView::answered);
    connect(m_permission, &PermissionCardWidget::rebuilt, this, &ConversationView::cardsRebuilt);
    connect(m_question, &QuestionCardWidget::rebuilt, this, &ConversationView::cardsRebuilt);
    m_motion.setInterval(Motion::frame);
    connect(&m_motion, &QTimer::timeout, this, &ConversationView::placeCards);
    // Cards present when the view opens are simply there.
    m_permissionReveal.shown.jump(turn.permission() ? 1 : 0);
    m_questionReveal.shown.jump(questionShows() ? 1 : 0);
    // The stored request ids are still empty here, so reveal() records them without the jump to 0
    // meant for a replaced request, and a card already waiting stays whole.
    refreshCards();
}

void ConversationView::applyLook()
{
    const QString sheet = DesignColors::scrollBarSheet(isDarkPalette(palette()));
    // Setting a sheet restyles the view and its children, so an unchanged one is left alone.
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    update();
}

void ConversationView::paintEvent(QPaintEvent *)
{
    // Painted rather than set in the palette: a palette of our own would hide the next switch.
    QPainter painter(this);
    painter.fillRect(rect(), DesignColors::background.resolve(isDarkPalette(palette())));
}

void ConversationView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyLook();
}

double ConversationView::seconds() const
{
    return (m_now ? m_now() : Date::now()).sinceReference;
}

double ConversationView::permissionShown() const
{
    return m_permissionReveal.shown.value(seconds());
}

double ConversationView::questionShown() const
{
    return m_questionReveal.shown.value(seconds());
}

void ConversationView::reveal(Reveal &reveal, const std::optional<QString> &requestID)
{
    // refreshCards() runs on every controller change, so the same request, or still none, must not
    // restart the motion.
    if (requestID == reveal.requestID)
        return;
    const double now = seconds();
    if (requestID && reveal.requestID) {
        // One request replacing another: the card comes in afresh.
        reveal.shown.jump(0);
    }
    // A request arriving after the card was emptied skips the jump, so a card that is still
    // folding turns round from where it is.
    reveal.requestID = requestID;
    reveal.shown.setTarget(requestID ? 1 : 0, now);
    m_motion.start();
}

void ConversationView::placeCards()
{
    const double now = seconds();
    const struct {
        Reveal &reveal;
        QWidget *card;
    } cards[] = {{m_permissionReveal, m_permission}, {m_questionReveal, m_question}};
    bool moving = false;
    for (const auto &c : cards) {
        const double shown = c.reveal.shown.value(now);
        moving = moving || c.reveal.shown.running(now);
        c.card->setVisible(shown > 0);
        // A card with a size hint of 200 that is a quarter in is capped at 50. Once whole the cap
        // is lifted, so the card can grow with its content.
        c.card->setMaximumHeight(shown >= 1 ? QWIDGETSIZE_MAX : int(std::lround(shown * c.card->sizeHint().height())));
        // It fades as it rises and folds; whole, it draws with no effect in the way.
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(c.card->graphicsEffect());
        // The effect is made at the first partial showing, then kept and switched off while the
        // card is whole. The card owns it.
        if (!fade && shown < 1) {
            fade = new QGraphicsOpacityEffect(c.card);
            c.card->setGraphicsEffect(fade);
        }
        if (fade) {
            fade->setOpacity(std::clamp(shown, 0.0, 1.0));
            fade->setEnabled(shown < 1);
        }
    }
    // Both cards share the timer, so it stops only when neither is moving; reveal() starts it
    // again.
    if (!moving)
        m_motion.stop();
}

void ConversationView::setComposer(QWidget *composer)
{
    // The layout appends, so the composer lands below both cards, which the constructor added
    // first.
    m_columnLayout->addWidget(composer);
}

bool ConversationView::questionShows() const
{
    // With permissionFirst and both waiting this is false; it turns true once the permission is
    // gone, and the question then rises in.
    return m_turn.question() && (m_cards == Cards::together || !m_turn.permission());
}

void ConversationView::refreshCards()
{
    const auto &permission = m_turn.permission();
    const auto &question = m_turn.question();
    const bool asking = questionShows();
    // A card whose request is gone isn't filled again, so it keeps its last content while it folds
    // away.
    if (permission)
        m_permission->show(*permission, m_turn.queuedPermissions(), m_turn.session());
    if (asking)
        m_question->show(*question, m_turn.session());
    reveal(m_permissionReveal, permission ? std::optional<QString>(permission->id) : std::nullopt);
    // A question held back by a permission passes no id, so its card folds just as if it had been
    // answered.
    reveal(m_questionReveal, asking ? std::optional<QString>(question->id) : std::nullopt);
    placeCards();
    if (m_answered.left(permission))
        Q_EMIT answered();
}

SubagentPage::SubagentPage(SubagentRoute route, TurnController::Options options, QWidget *parent)
    : QWidget(parent), m_route(std::move(route))
{
    options.project = m_route.project;
    options.session = m_route.session;
    // Copied out before `options` is moved into the controller, because the view needs the same
    // clock.
    const auto now = options.now;
    m_turn = new TurnController(std::move(options), this);
    m_view = new ConversationView(*m_turn, now, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    setWindowTitle(m_route.title);
    // The view is connected to the controller by now, so changes reported while watching and
    // loading reach the cards.
    m_turn->watch();
    m_turn->load();
}

QString SubagentPage::subtitle() const
{
    return SubagentCard::agentTitle(m_route.agent);
}

} // namespace kestrel
