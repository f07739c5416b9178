/*
 * Draws the MCP servers page from its model and opens the dialogs that belong to it. The model's
 * changed() runs follow(), which refreshes the page and then compares the model's editor and
 * pending removal with the dialogs on screen, opening or closing them to match. rebuild() lays out
 * the content from top to bottom, with rowWidget() making one row per server. Buttons, switches
 * and menus call the model and do not alter the page themselves; the result comes back through
 * changed().
 */
#include "desktop/pages/mcpserverspage.h"

#include "desktop/pages/mcpservereditor.h"
#include "desktop/style/icons.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

McpServersPage::McpServersPage(McpRegistryStore &store, QWidget *parent) : SettingsPage(parent), m_model(store)
{
    setObjectName(QStringLiteral("mcpServersPage"));
    connect(&m_model, &McpServersModel::changed, this, &McpServersPage::follow);
    // The first build has to wait for this constructor, since rebuild() reads m_model. Later ones
    // are started by follow().
    rebuildNow();
}

McpServersPage::~McpServersPage()
{
    // Cut first, so that nothing the model emits can reach follow() while the page is being taken
    // apart.
    disconnect(&m_model, nullptr, this, nullptr);
    // The editor is a child of the page, and Qt would delete it only after the members, m_model
    // among them, are gone. Its finished handler uses m_model, so it has to go first. Deleting a
    // null pointer is harmless.
    delete m_editor;
    delete m_confirmation;
}

void McpServersPage::showEvent(QShowEvent *event)
{
    SettingsPage::showEvent(event);
    // Runs at each showing, not just the first; the model passes it on to the store's load().
    m_model.appeared();
}

void McpServersPage::follow()
{
    rebuildNow();
    // changed() can arrive many times while the editor is open; testing m_editor keeps a second
    // one from opening. The dialog gets its own copy of the server, so a reload does not disturb
    // the form.
    if (m_model.editor() && !m_editor) {
        m_editor = new McpServerEditor(*m_model.store(), m_model.editor()->server, this);
        // finished fires for Save and Cancel alike, so the model's editor state is cleared either
        // way.
        connect(m_editor, &QDialog::finished, this, [this] { m_model.closeEditor(); });
        // open() returns at once, unlike exec(), so follow() can go on to the removal question.
        m_editor->open();
    } else if (!m_model.editor() && m_editor) {
        // The finished signal from this finds the model's editor already empty, and closeEditor()
        // then does nothing.
        m_editor->close();
    }
    // One question at a time: while it is up, further changes leave it alone. Both answers clear
    // the pending removal in the model.
    if (m_model.pendingRemove() && !m_confirmation)
        m_confirmation = confirm(this, m_model.removeTitle(), McpServersModel::removeMessage.toString(),
                                 QStringLiteral("Remove Server"), [this] { m_model.confirmRemove(); },
                                 [this] { m_model.dismissRemove(); });
}

void McpServersPage::rebuild()
{
    // The lambda is the header's refresh action; the button handed back is connected to adding a
    // server below.
    QPushButton *add = addHeader(McpServersModel::title.toString(), McpServersModel::intro.toString(),
                                 QStringLiteral("Add Server"), [this] { m_model.refresh(); });
    add->setObjectName(QStringLiteral("addServer"));
    connect(add, &QPushButton::clicked, &m_model, &McpServersModel::addServer);
    if (const auto error = m_model.errorLine())
        addErrorLine(*error);

    if (m_model.showsRestartBanner()) {
        auto *banner = new Card;
        banner->setObjectName(QStringLiteral("restartBanner"));
        auto *h = new QHBoxLayout(banner);
        h->setContentsMargins(16, 16, 16, 16);
        h->setSpacing(12);
        auto *symbol = new QLabel(banner);
        symbol->setPixmap(Icons::tinted(QStringLiteral("arrow.clockwise"), color(DesignColors::accent), 22));
        h->addWidget(symbol, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(text(McpServersModel::restartTitle.toString(), DesignColors::text, 1.0, QFont::DemiBold, banner));
        texts->addWidget(text(McpServersModel::restartText.toString(), DesignColors::textMuted, 0.95, QFont::Normal, banner));
        h->addLayout(texts, 1);
        auto *restart = new QPushButton(QStringLiteral("Restart"), banner);
        restart->setObjectName(QStringLiteral("restart"));
        // Off while the store is loading; a later changed() rebuilds the banner with the new
        // state.
        restart->setEnabled(m_model.restartEnabled());
        connect(restart, &QPushButton::clicked, &m_model, &McpServersModel::restart);
        h->addWidget(restart, 0, Qt::AlignTop);
        column()->addWidget(banner);
    }

    const QList<McpServersModel::Row> rows = m_model.rows();
    if (!rows.isEmpty()) {
        auto *card = new Card;
        card->setObjectName(QStringLiteral("servers"));
        auto *list = new QVBoxLayout(card);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            // Lines go between rows, not above the first: three rows get two lines.
            if (i > 0)
                list->addWidget(hairline(card, 40, color(DesignColors::hairline)));
            QWidget *row = rowWidget(rows[i]);
            // rowWidget() returns a widget without a parent; from here on the card owns it.
            row->setParent(card);
            list->addWidget(row);
        }
        column()->addWidget(card);
    }
    switch (m_model.placeholder()) {
    case McpServersModel::Placeholder::progress: addProgress(); break;
    case McpServersModel::Placeholder::empty: addEmptyText(McpServersModel::emptyText.toString()); break;
    case McpServersModel::Placeholder::none: break;
    }
    if (const auto footer = m_model.footer()) {
        QLabel *label = text(*footer, DesignColors::textFaint, 0.85);
        label->setObjectName(QStringLiteral("footer"));
        column()->addWidget(label);
    }
}

QWidget *McpServersPage::rowWidget(const McpServersModel::Row &row)
{
    auto *widget = new QWidget;
    widget->setObjectName(u"server:" + row.name);
    // Gives screen readers the state along with the name, such as "github, Connected".
    widget->setAccessibleName(row.name + u", " + row.statusLine);
    auto *h = new QHBoxLayout(widget);
    h->setContentsMargins(16, 12, 16, 12);
    h->setSpacing(12);
    auto *dotHolder = new QVBoxLayout;
    // The top margin lowers the dot towards the title's line, and the stretch below keeps it there
    // however tall the row grows.
    dotHolder->setContentsMargins(0, 5, 0, 0);
    dotHolder->addWidget(new StatusDot(color(row.statusColor), widget));
    dotHolder->addStretch();
    h->addLayout(dotHolder);

    auto *info = new QVBoxLayout;
    info->setSpacing(3);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    QLabel *title = text(row.title, DesignColors::text, 1.0, QFont::Medium, widget);
    title->setWordWrap(false);
    titleLine->addWidget(title);
    if (row.typeWord) {
        QLabel *type = text(row.typeWord->toUpper(), DesignColors::textMuted, 0.7, QFont::Medium, widget);
        type->setWordWrap(false);
        type->setContentsMargins(6, 2, 6, 2);
        type->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; color: %2; }")
                                .arg(styleSheetColor(color(DesignColors::fill)),
                                     styleSheetColor(color(DesignColors::textMuted))));
        titleLine->addWidget(type);
    }
    titleLine->addStretch();
    info->addLayout(titleLine);
    if (!row.summary.isEmpty()) {
        QLabel *summary = text(row.summary, DesignColors::textMuted, 0.95, QFont::Normal, widget);
        // At most two lines and 2 pixels: a line spacing of 15 gives 32, so a long summary cannot
        // stretch the row. The status below has the same limit.
        summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
        info->addWidget(summary);
    }
    QLabel *status = text(row.statusLine, row.failed ? DesignColors::danger : DesignColors::textFaint, 0.85,
                          QFont::Normal, widget);
    status->setObjectName(QStringLiteral("statusLine"));
    status->setMaximumHeight(status->fontMetrics().lineSpacing() * 2 + 2);
    info->addWidget(status);
    h->addLayout(info, 1);
    h->addSpacing(12);

    // A copy for the lambdas below. They run long after this call, when row, a reference into a
    // list local to rebuild(), no longer exists.
    const QString name = row.name;
    if (row.showsSwitch) {
        auto *toggle = new Switch(widget);
        toggle->setObjectName(QStringLiteral("defaultSwitch"));
        // Set before toggled is connected; the other way round, each rebuild could send the
        // current value to the store as if the user had changed it.
        toggle->setChecked(row.switchOn);
        toggle->setToolTip(QStringLiteral("Whether new conversations start with this server's tools on"));
        toggle->setAccessibleName(name + u" on by default");
        connect(toggle, &Switch::toggled, &m_model, [this, name](bool on) { m_model.setDefault(name, on); });
        h->addWidget(toggle, 0, Qt::AlignTop);
    }
    if (row.hasActions) {
        QToolButton *actions = actionsButton(QStringLiteral("Server actions"), widget);
        actions->setObjectName(QStringLiteral("serverActions"));
        QMenu *menu = actions->menu();
        menu->addAction(QStringLiteral("Edit…"), &m_model, [this, name] { m_model.edit(name); });
        menu->addSeparator();
        menu->addAction(QStringLiteral("Remove"), &m_model, [this, name] { m_model.askToRemove(name); });
        h->addWidget(actions, 0, Qt::AlignTop);
        // A right click anywhere on the row offers the same two actions as the button.
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        // The row itself is the context object, so the connection ends when a rebuild deletes the
        // row.
        connect(widget, &QWidget::customContextMenuRequested, widget, [this, widget, name](const QPoint &at) {
            QMenu context;
            context.addAction(QStringLiteral("Edit…"), &m_model, [this, name] { m_model.edit(name); });
            context.addAction(QStringLiteral("Remove"), &m_model, [this, name] { m_model.askToRemove(name); });
            // The position arrives in the row's own coordinates, while a menu is placed in screen
            // coordinates.
            context.exec(widget->mapToGlobal(at));
        });
    }
    return widget;
}

} // namespace kestrel
