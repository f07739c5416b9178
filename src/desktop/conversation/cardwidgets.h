#pragma once

#include "desktop/conversation/permissioncard.h"
#include "desktop/conversation/questioncard.h"

#include <QFrame>

class QPushButton;
class QVBoxLayout;

namespace kestrel {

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
