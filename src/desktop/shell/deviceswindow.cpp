/*
 * Shows either the paired devices or the pairing page, as two pages of one stack that follow
 * DevicesModel. The buttons call the model rather than change widgets themselves; the model's
 * changed signal then runs update(), which picks the page, moves the focus, rebuilds the rows and
 * opens the revoke question when a peer is waiting for one. The answer goes back to the model, and
 * its next changed signal brings the window up to date.
 */
#include "desktop/shell/deviceswindow.h"

#include "desktop/shell/pairingphaseview.h"
#include "desktop/style/alertbox.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/icons.h"
#include "desktop/workspace/conflictbanner.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrel {

DevicesWindow::DevicesWindow(DevicesModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_phaseModel(model.session()), m_pages(new QStackedWidget(this))
{
    setWindowTitle(QStringLiteral("Devices"));
    setMinimumSize(460, 340);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);
    // No device can pair or link while the port is held by another program.
    outer->addWidget(new ConflictBanner(model.services(), this));
    outer->addWidget(m_pages);

    // The list page.
    m_listPage = new QWidget(m_pages);
    auto *list = new QVBoxLayout(m_listPage);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(16);
    auto *scroll = new QScrollArea(m_listPage);
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(180);
    auto *rowsHolder = new QWidget(scroll);
    m_rows = new QVBoxLayout(rowsHolder);
    m_rows->setContentsMargins(12, 8, 12, 8);
    m_rows->setSpacing(0);
    // Stretch, note and stretch are the three fixed items at the end of this layout. rebuildRows()
    // counts on exactly three, so adding or removing one here means changing the number there.
    m_rows->addStretch();
    m_noDevices = new QLabel(QString(DevicesModel::noDevicesText), rowsHolder);
    m_noDevices->setAlignment(Qt::AlignCenter);
    m_noDevices->setForegroundRole(QPalette::PlaceholderText);
    m_rows->addWidget(m_noDevices);
    m_rows->addStretch();
    scroll->setWidget(rowsHolder);
    list->addWidget(scroll, 1);
    m_explanation = new QLabel(QString(DevicesModel::revokeExplanation), m_listPage);
    m_explanation->setWordWrap(true);
    m_explanation->setAlignment(Qt::AlignHCenter);
    m_explanation->setFixedWidth(380);
    m_explanation->setForegroundRole(QPalette::PlaceholderText);
    list->addWidget(m_explanation, 0, Qt::AlignHCenter);
    m_pairAnother = new QPushButton(m_model.pairButtonTitle(), m_listPage);
    connect(m_pairAnother, &QPushButton::clicked, &m_model, &DevicesModel::pairAnother);
    list->addWidget(m_pairAnother, 0, Qt::AlignHCenter);
    m_pages->addWidget(m_listPage);

    // The pairing page.
    m_pairingPage = new QWidget(m_pages);
    auto *pairing = new QVBoxLayout(m_pairingPage);
    pairing->setContentsMargins(0, 0, 0, 0);
    m_pairingView = new PairingPhaseView(m_phaseModel, m_pairingPage);
    pairing->addWidget(m_pairingView, 1);
    m_back = new QPushButton(QStringLiteral("Back to Devices"), m_pairingPage);
    m_back->setFlat(true);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setForegroundRole(QPalette::Link);
    connect(m_back, &QPushButton::clicked, &m_model, &DevicesModel::backToDevices);
    pairing->addWidget(m_back, 0, Qt::AlignHCenter);
    m_pages->addWidget(m_pairingPage);

    // Connected only once both pages are built, since update() touches widgets on each. The direct
    // call below fills the window the first time, before the model has signalled anything.
    connect(&m_model, &DevicesModel::changed, this, &DevicesWindow::update);
    update();
}

DevicesWindow::~DevicesWindow()
{
    // Hidden while everything still stands, the pairing page ends its attempt; only then do the
    // pages go, before the phase model they read.
    hide();
    // Cut before the pages are deleted: a change signalled during their teardown would otherwise
    // run update() on widgets already gone.
    disconnect(&m_model, nullptr, this, nullptr);
    delete m_pages;
}

// Null when the peer has no row. The pointer holds only until the next rebuildRows(), which
// deletes the buttons and makes new ones.
QPushButton *DevicesWindow::revokeButton(const QString &peerId) const
{
    for (const auto &[id, button] : m_revokeButtons) {
        if (id == peerId)
            return button;
    }
    return nullptr;
}

void DevicesWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The green and red in the rows are resolved to fixed colours as the rows are built, so a
    // change between light and dark needs new rows.
    if (event->type() == QEvent::PaletteChange)
        rebuildRows();
}

// Hides QWidget::update(): this one brings the widgets in line with the model rather than asking
// for a repaint.
void DevicesWindow::update()
{
    const bool list = m_model.page() == DevicesModel::Page::list;
    QWidget *const page = list ? m_listPage : m_pairingPage;
    // Compared before the page is set, as afterwards the two would be equal and the focus would
    // not be moved.
    const bool switching = m_pages->currentWidget() != page;
    // Switching pages hides the one that goes, which ends an unfinished pairing attempt.
    m_pages->setCurrentWidget(page);
    m_back->setVisible(m_model.showsBackToDevices());
    // The control that had focus went with its page: Qt would hand focus to the next one it
    // finds, "Back to Devices" on the pairing page, where Space would end the pairing.
    if (switching && isVisible()) {
        if (list)
            m_pairAnother->setFocus(Qt::OtherFocusReason);
        else
            m_pairingView->takeFocus();
    }
    m_pairAnother->setText(m_model.pairButtonTitle());
    const bool empty = m_model.peers().isEmpty();
    // The list page can show with no devices, because the model keeps it up after a revocation.
    // The note then stands in place of the explanation about revoking.
    m_noDevices->setVisible(empty);
    m_explanation->setVisible(!empty);
    rebuildRows();
    if (m_model.revoking() && !m_confirmation)
        askConfirmation();
}

void DevicesWindow::rebuildRows()
{
    // The rows stand above the note and its two stretches, which stay.
    while (m_rows->count() > 3) {
        // The layout gives up the item but does not own the widget in it, so both are deleted.
        // With two devices it holds line, rule, line and the three fixed items, and the loop takes
        // off the first three.
        QLayoutItem *item = m_rows->takeAt(0);
        delete item->widget();
        delete item;
    }
    // These point at the buttons just deleted, and revokeButton() reads them.
    m_revokeButtons.clear();
    int index = 0;
    for (const DevicesModel::Row &row : m_model.rows()) {
        auto *line = new QWidget;
        auto *h = new QHBoxLayout(line);
        h->setContentsMargins(0, 4, 0, 4);
        h->setSpacing(12);
        auto *symbol = new QLabel(line);
        symbol->setPixmap(Icons::symbol(row.symbol).pixmap(22, 22));
        symbol->setFixedWidth(28);
        symbol->setAlignment(Qt::AlignCenter);
        h->addWidget(symbol);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *name = new QLabel(row.name, line);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        texts->addWidget(name);
        auto *detailRow = new QHBoxLayout;
        detailRow->setSpacing(4);
        if (row.connectedNow) {
            auto *check = new QLabel(line);
            check->setPixmap(Icons::bundled(QStringLiteral("checkmark.circle.fill")).pixmap(12, 12));
            detailRow->addWidget(check);
        }
        auto *detail = new QLabel(row.detail, line);
        QFont small = detail->font();
        // Scaled from the label's own font, so 10 points become 8.5.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        detail->setFont(small);
        if (row.connectedNow) {
            QPalette green = detail->palette();
            green.setColor(QPalette::WindowText, DesignColors::success.resolve(isDarkPalette(palette())));
            detail->setPalette(green);
        } else {
            detail->setForegroundRole(QPalette::PlaceholderText);
        }
        detailRow->addWidget(detail);
        detailRow->addStretch();
        texts->addLayout(detailRow);
        h->addLayout(texts, 1);
        auto *revoke = new QPushButton(QStringLiteral("Revoke"), line);
        revoke->setFlat(true);
        QPalette red = revoke->palette();
        red.setColor(QPalette::ButtonText, DesignColors::danger.resolve(isDarkPalette(palette())));
        revoke->setPalette(red);
        // Copied for the click handler, which runs long after this loop's row is gone.
        const QString id = row.id;
        connect(revoke, &QPushButton::clicked, &m_model, [this, id] { m_model.askToRevoke(id); });
        h->addWidget(revoke);
        m_revokeButtons.append({id, revoke});
        if (index > 0) {
            auto *rule = new QFrame;
            rule->setFrameShape(QFrame::HLine);
            rule->setFrameShadow(QFrame::Plain);
            rule->setForegroundRole(QPalette::Mid);
            // Counting back three places the rule just above the fixed items. With one row in
            // place the count is 4 and the rule goes in at 1; the count is then 5 and the next
            // line goes in at 2.
            m_rows->insertWidget(m_rows->count() - 3, rule);
            rule->setVisible(true);
        }
        m_rows->insertWidget(m_rows->count() - 3, line);
        // Shown now, not on a later turn, like the rest of the page.
        line->setVisible(true);
        ++index;
    }
}

// Called from update() when the model has a peer to revoke and no box is up. It does not wait for
// the answer, which arrives later through the box's signals.
void DevicesWindow::askConfirmation()
{
    m_confirmation = alertBox(m_model.revokeTitle(), this);
    m_confirmation->setInformativeText(QString(DevicesModel::revokeMessage));
    QPushButton *revoke = m_confirmation->addButton(QStringLiteral("Revoke"), QMessageBox::DestructiveRole);
    m_confirmation->addButton(QMessageBox::Cancel);
    // Cancel is the default, so pressing Return at once does not revoke.
    m_confirmation->setDefaultButton(QMessageBox::Cancel);
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    // Either answer empties the model's pending peer, so the dismissRevoke() that follows when the
    // box is destroyed finds nothing to do and signals no further change.
    connect(m_confirmation, &QMessageBox::buttonClicked, this, [this, revoke](QAbstractButton *clicked) {
        if (clicked == revoke)
            m_model.confirmRevoke();
        else
            m_model.dismissRevoke();
    });
    // Closed any other way (Escape, the window's close button) it counts as cancelled.
    connect(m_confirmation, &QObject::destroyed, this, [this] {
        // update() opens a box only while this is empty, so clearing it lets the next request ask
        // again.
        m_confirmation = nullptr;
        m_model.dismissRevoke();
    });
    // Returns at once with the box modal to this window, so the handlers are connected beforehand.
    m_confirmation->open();
}

} // namespace kestrel
