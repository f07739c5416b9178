#pragma once

#include "desktop/shell/pairingphasemodel.h"

#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace kestrel {

// The pairing page: spinner, code, texts and buttons for the attempt's current phase. Showing
// it starts an attempt, hiding it ends an unfinished one.
class PairingPhaseView : public QWidget {
    Q_OBJECT
public:
    explicit PairingPhaseView(PairingPhaseModel &model, QWidget *parent = nullptr);

    // The button on show now, if any: for tests and screenshots.
    QPushButton *button() const { return m_button; }
    // Keyboard focus to what the phase asks of the user (its button), else to the page itself,
    // where Return and Space do nothing: never left to fall on a control beside the page.
    void takeFocus();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();

    PairingPhaseModel &m_model;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_outer;
    QPushButton *m_button = nullptr;
};

// A busy indicator, `side` pixels square.
QWidget *makeSpinner(QWidget *parent, int side);

} // namespace kestrel
