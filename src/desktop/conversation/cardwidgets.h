#pragma once

#include "desktop/conversation/permissioncard.h"
#include "desktop/conversation/questioncard.h"
#include "desktop/style/motion.h"

#include <QCheckBox>
#include <QFrame>
#include <QPointer>
#include <QTimer>

#include <optional>

class QFontMetrics;

class QPushButton;
class QVBoxLayout;

namespace kestrel {

// A check box drawn in the cards' own colours: the platform style edges its box in a shade of
// the window, which vanishes on a dark card.
class CardCheckBox final : public QCheckBox {
public:
    struct Colours {
        QColor edge; // of the unchecked box
        QColor fill; // of the checked box
        QColor text;
    };
    static Colours colours(bool dark);

    explicit CardCheckBox(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// Texts of the cards that depend on the room they get.
namespace CardText {
// A scope's patterns show at most this many lines.
inline constexpr int scopePatternLines = 2;
// The lines as they fit `width`: the last `maxLines` of them, each cut at its head with an
// ellipsis where it is too wide, and an ellipsis before the first when lines were left out.
QString headCut(const QStringList &lines, int maxLines, const QFontMetrics &metrics, int width);
} // namespace CardText

// Where the keyboard goes when a card rebuilds its content under it: to the widget of the same
// name in the new content, else to the given field.
class CardFocus {
public:
    void hold(QFrame *card, const QWidget *content);
    // False when the keyboard was on the card and has nowhere on it to go.
    bool place(QWidget *content, QWidget *fallback);

private:
    std::optional<QString> m_name; // none: the keyboard was not on the card
};

// The cards' buttons are made as requests come and would take the end of the window's Tab order:
// whatever holds cards sets the order again whenever one is rebuilt.
// The request a card's choice answered, until it has left the turn: only then does the keyboard
// go back to writing. An owner check cancelled or refused keeps the request, its card, and the
// keyboard on the choice that asked.
class AnsweredRequest {
public:
    void answering(QString id) { m_id = std::move(id); }
    // True once, when the request being answered is no longer the one waiting.
    bool left(const std::optional<PermissionRequest> &waiting)
    {
        if (!m_id || (waiting && waiting->id == *m_id))
            return false;
        m_id.reset();
        return true;
    }

private:
    std::optional<QString> m_id;
};

class CardTabs {
public:
    // `first`, then the widgets inside each of `holders` that take Tab; set again only where the
    // chain changed.
    void order(QWidget *first, const QList<QWidget *> &holders);

private:
    QList<QPointer<QWidget>> m_chain; // the order last set
};

// The permission card on screen: it draws its model and passes each press to it.
class PermissionCardWidget : public QFrame {
    Q_OBJECT
public:
    PermissionCardWidget(PermissionCard::Reply reply, QWidget *parent = nullptr);

    // Shows a request; a different one starts with nothing chosen.
    void show(const PermissionRequest &request, int queued, const std::optional<QString> &conversation);
    PermissionCard &model() { return m_card; }
    // A change of mode (the redirect, the scopes, the "always" question) moves the card from the
    // old height to the new one as the new content fades in; how far it has come (0…1).
    double modeShift() const;
    void setClock(Motion::Clock clock);

Q_SIGNALS:
    // A choice closed what had the keyboard and opened no field: writing goes on in the prompt.
    void keyboardReleased();
    // The card's buttons and fields were made anew.
    void rebuilt();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    // The content for the card's mode; `field` is the editor it opens, if any.
    void build(QWidget *&field);
    void applyModeShift();

    PermissionCard m_card;
    PermissionCard::Mode m_builtMode = PermissionCard::Mode::standard;
    Transition m_modeShift{1};
    int m_fromHeight = 0;
    QTimer m_motion;
    Motion::Clock m_clock = Motion::steadySeconds;
    int m_queued = 0;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
};

// The question card on screen.
class QuestionCardWidget : public QFrame {
    Q_OBJECT
public:
    QuestionCardWidget(QuestionCard::Submit submit, QWidget *parent = nullptr);

    void show(const QuestionRequest &request, const std::optional<QString> &conversation);
    QuestionCard &model() { return m_card; }

Q_SIGNALS:
    void keyboardReleased();
    void rebuilt();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void build();
    void refreshAnswer();

    QuestionCard m_card;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QPushButton *m_answer = nullptr;
};

} // namespace kestrel
