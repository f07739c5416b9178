#pragma once

#include "desktop/pages/modelsyncreviewmodel.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrel {

// The sheet that shows the pending plans as cards and applies them or puts them off. Escape
// puts them off, Return applies.
class ModelSyncReviewSheet : public QDialog {
    Q_OBJECT
public:
    explicit ModelSyncReviewSheet(LocalModelSources &store, QWidget *parent = nullptr);

    ModelSyncReviewModel &model() { return m_model; }
    QPushButton *applyButton() const { return m_apply; }
    QPushButton *notNowButton() const { return m_notNow; }
    QLabel *failureLine() const { return m_failure; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    QWidget *cardWidget(const ModelSyncReviewModel::Card &card);

    ModelSyncReviewModel m_model;
    QScrollArea *m_scroll;
    QWidget *m_cards;
    QVBoxLayout *m_cardList;
    QLabel *m_failure;
    QLabel *m_footer;
    QPushButton *m_notNow;
    QPushButton *m_apply;
    bool m_rebuilding = false;
};

} // namespace kestrel
