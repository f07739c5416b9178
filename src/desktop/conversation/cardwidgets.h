#pragma once

#include "desktop/conversation/permissioncard.h"
#include "desktop/conversation/questioncard.h"

#include <QCheckBox>
#include <QFrame>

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

// The permission card on screen: it draws its model and passes each press to it.
class PermissionCardWidget : public QFrame {
    Q_OBJECT
public:
    PermissionCardWidget(PermissionCard::Reply reply, QWidget *parent = nullptr);

    // Shows a request; a different one starts with nothing chosen.
    void show(const PermissionRequest &request, int queued, const std::optional<QString> &conversation);
    PermissionCard &model() { return m_card; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    PermissionCard m_card;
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void refreshAnswer();

    QuestionCard m_card;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QPushButton *m_answer = nullptr;
};

} // namespace kestrel
