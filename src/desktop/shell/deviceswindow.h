#pragma once

#include "desktop/shell/devicesmodel.h"
#include "desktop/shell/pairingphasemodel.h"

#include <QWidget>

class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kestrel {

class PairingPhaseView;

// The Devices window: the paired devices with their Revoke buttons, or the pairing page.
class DevicesWindow : public QWidget {
    Q_OBJECT
public:
    explicit DevicesWindow(DevicesModel &model, QWidget *parent = nullptr);
    ~DevicesWindow() override;

    PairingPhaseView &pairingView() const { return *m_pairingView; }
    QPushButton &backButton() const { return *m_back; }
    QPushButton &pairAnotherButton() const { return *m_pairAnother; }
    // The Revoke button of the row of this peer; none when it is not listed.
    QPushButton *revokeButton(const QString &peerId) const;
    // The confirmation while one is asked, for tests and screenshots.
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    // Rows carry colours of the palette's appearance: a switch to dark redraws them.
    void changeEvent(QEvent *event) override;

private:
    void update();
    void rebuildRows();
    void askConfirmation();

    DevicesModel &m_model;
    PairingPhaseModel m_phaseModel;
    QStackedWidget *m_pages;
    QWidget *m_listPage;
    QVBoxLayout *m_rows;
    QLabel *m_noDevices;
    QLabel *m_explanation;
    QWidget *m_pairingPage;
    PairingPhaseView *m_pairingView;
    QPushButton *m_back;
    QPushButton *m_pairAnother;
    QMessageBox *m_confirmation = nullptr;
    QList<QPair<QString, QPushButton *>> m_revokeButtons;
};

} // namespace kestrel
