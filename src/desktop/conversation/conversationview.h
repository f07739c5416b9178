#pragma once

#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/subagent.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/motion.h"
#include "desktop/text/filelinks.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kestrel {

class PermissionCardWidget;
class QuestionCardWidget;
class TranscriptView;

// One conversation: its transcript, the card of what waits for an answer, and a place for the
// composer below them (none on a subagent's page). It binds the cards to the controller.
class ConversationView : public QWidget {
    Q_OBJECT
public:
    // Which of the cards show when a permission and a question both wait.
    enum class Cards {
        permissionFirst, // the question waits until the permission is answered
        together,        // both, the permission above the question
    };

    ConversationView(TurnController &turn, std::function<Date()> now = {}, QWidget *parent = nullptr,
                     Cards cards = Cards::permissionFirst);

    TranscriptView &transcript() { return *m_transcript; }
    PermissionCardWidget *permissionCard() { return m_permission; }
    QuestionCardWidget *questionCard() { return m_question; }
    // The composer goes under the cards, in the same column.
    void setComposer(QWidget *composer);
    // How far each card has come in (0 hidden, 1 whole): a card rises in when a new request
    // arrives and folds away when it is answered.
    double permissionShown() const;
    double questionShown() const;

Q_SIGNALS:
    void openRoute(const SubagentRoute &route);
    void openFile(const FileLinks::Target &target);
    // A card was answered (sent, the owner check passed), or a choice on it closed what had the
    // keyboard: the keyboard goes back to writing.
    void answered();
    // A card's buttons and fields were made anew: their place in the Tab order is to be set.
    void cardsRebuilt();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The background and the scroll bars follow the palette, light or dark, also when it
    // changes while the view is shown, and also when the view stands alone.
    void applyLook();
    // One card's coming and going.
    struct Reveal {
        Transition shown;
        std::optional<QString> requestID;
    };
    void refreshCards();
    void reveal(Reveal &reveal, const std::optional<QString> &requestID);
    void placeCards();
    double seconds() const;

    bool questionShows() const;

    TurnController &m_turn;
    std::function<Date()> m_now;
    Cards m_cards;
    Reveal m_permissionReveal;
    Reveal m_questionReveal;
    QTimer m_motion;
    TranscriptView *m_transcript;
    QWidget *m_column;
    QVBoxLayout *m_columnLayout;
    PermissionCardWidget *m_permission;
    QuestionCardWidget *m_question;
    AnsweredRequest m_answered;
};

// A subagent's conversation on a page of its own: watched and answered, never prompted.
class SubagentPage : public QWidget {
    Q_OBJECT
public:
    SubagentPage(SubagentRoute route, TurnController::Options options, QWidget *parent = nullptr);

    const SubagentRoute &route() const { return m_route; }
    TurnController &turn() { return *m_turn; }
    ConversationView &view() { return *m_view; }
    QString subtitle() const;

private:
    SubagentRoute m_route;
    TurnController *m_turn;
    ConversationView *m_view;
};

} // namespace kestrel
