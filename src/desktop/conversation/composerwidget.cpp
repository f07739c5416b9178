/*
 * Draws the prompt panel and connects it to its ComposerModel. The field sends edits, keys and
 * pastes to the model, the buttons and shortcuts call it, and the menus are filled from the stores
 * just before they open. The way back is the changed signal, which runs refresh: it rebuilds the
 * chips, restyles the labels and ends in applyMotion, which a timer repeats while the model is
 * animating. The widget and its field refer to the model without owning it, so the model has to
 * outlive them both.
 */
#include "desktop/conversation/composerwidget.h"

#include "desktop/conversation/composermenus.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/mcpstore.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// The symbols the model names, drawn as text.
QString glyph(const QString &symbol)
{
    // Built once, at the first call. A symbol missing from the table gives an empty string, so a
    // new symbol name in the model or the menus needs an entry here to be seen.
    static const QHash<QString, QString> glyphs{
        {u"arrow.up"_s, u"↑"_s},        {u"stop.fill"_s, u"■"_s},  {u"plus"_s, u"+"_s},
        {u"chevron.down"_s, u"▾"_s},    {u"eye"_s, u"◉"_s},        {u"hammer"_s, u"⚒"_s},
        {u"person.crop.circle"_s, u"●"_s}, {u"wrench.and.screwdriver"_s, u"⚙"_s}, {u"checkmark"_s, u"✓"_s},
        {u"arrow.clockwise"_s, u"↻"_s}, {u"desktopcomputer"_s, u"▭"_s}, {u"doc"_s, u"▤"_s},
        {u"text.alignleft"_s, u"≡"_s},  {u"xmark.circle.fill"_s, u"✕"_s},
    };
    return glyphs.value(symbol);
}

bool darkOf(const QWidget *widget)
{
    return isDarkPalette(widget->palette());
}

// The ring a button of the panel shows while it has the keyboard.
QColor focusRing(const QWidget *widget)
{
    return DesignColors::accent.resolve(darkOf(widget));
}

// The text colour at a given opacity serves as ink at 1 and as a faint fill at 0.06 or 0.08, which
// suits light and dark palettes alike.
QColor primary(const QWidget *widget, double opacity)
{
    QColor colour = DesignColors::text.resolve(darkOf(widget));
    colour.setAlphaF(float(opacity));
    return colour;
}

// A capsule-shaped menu button.
void styleCapsule(QToolButton *button, const MenuLabel &label, const QWidget *host)
{
    const bool accent = label.tone == MenuLabel::Tone::accent;
    const QColor accentColour = DesignColors::accent.resolve(darkOf(host));
    QColor fill = accent ? accentColour : primary(host, 0.08);
    if (accent)
        fill.setAlphaF(0.15f);
    const QColor fore = accent ? accentColour : primary(host, 1);
    // A chevron goes after the text and any other symbol before it, with the loading mark between
    // symbol and text. A model label that is loading reads "… name ▾", a tools label "⚙ name".
    QStringList parts;
    if (!label.symbol.isEmpty() && label.symbol != u"chevron.down")
        parts.append(glyph(label.symbol));
    if (label.spinner)
        parts.append(u"…"_s);
    if (!label.text.isEmpty())
        parts.append(label.text);
    if (label.symbol == u"chevron.down")
        parts.append(glyph(label.symbol));
    button->setText(parts.join(u' '));
    button->setAccessibleName(label.accessibilityLabel);
    button->setToolTip(label.accessibilityLabel);
    keepOwnFocusRing(button);
    // The 2 px border is there without focus too, only transparent, so the text does not shift
    // when the ring appears. With it the button is 32 + 2 + 2 = 36 px high, and the radius of 18
    // is half of that, which gives round ends.
    button->setStyleSheet(u"QToolButton { background:%1; color:%2; border:2px solid transparent; border-radius:18px; padding:0 10px; min-height:32px; max-height:32px; }"
                          "QToolButton:focus { border-color:%3; }"
                          "QToolButton::menu-indicator { image:none; width:0; }"_s.arg(styleSheetColor(fill), styleSheetColor(fore),
                                                                                         styleSheetColor(focusRing(host))));
}

void fillMenu(QMenu *menu, const QList<MenuEntry> &entries, const std::function<void(const QString &)> &choose)
{
    menu->clear();
    for (const MenuEntry &entry : entries) {
        switch (entry.kind) {
        case MenuEntry::Kind::divider:
            menu->addSeparator();
            break;
        case MenuEntry::Kind::section:
            menu->addSection(entry.title);
            fillMenu(menu, entry.children, choose);
            menu->addSeparator();
            break;
        case MenuEntry::Kind::submenu:
            fillMenu(menu->addMenu(entry.title), entry.children, choose);
            break;
        case MenuEntry::Kind::button: {
            QAction *action = menu->addAction(entry.title);
            // The tick is drawn by making the action checkable. A click toggles it, but the mark
            // needs no care afterwards, as the menu is filled anew from its store before it next
            // opens.
            if (entry.symbol == u"checkmark") {
                action->setCheckable(true);
                action->setChecked(true);
            } else if (!entry.symbol.isEmpty()) {
                action->setText(glyph(entry.symbol) + u"  "_s + entry.title);
            }
            const QString id = entry.id;
            // The id and the callback are captured by value: the entries are a temporary of the
            // caller and are gone long before an action is triggered. The menu is the context, so
            // the connection ends with it.
            QObject::connect(action, &QAction::triggered, menu, [choose, id] { choose(id); });
            break;
        }
        }
    }
}

// Height of the open strip: a 56 px chip below the 4 px top margin, with a little room to spare.
// applyMotion scales it while the strip opens or closes.
constexpr int stripHeight = 66;

QToolButton *circle(QWidget *parent, int size)
{
    auto *button = new QToolButton(parent);
    button->setFixedSize(size, size);
    button->setAutoRaise(true);
    return button;
}

} // namespace

// The prompt field: grows from one to ten lines and hands keys and pastes to the model.
class PromptField : public QPlainTextEdit {
public:
    // Called on Escape; the composer sets it to emit leaveRequested. It may be empty, and Escape
    // then does nothing.
    std::function<void()> onLeave;

    PromptField(ComposerModel &model, QWidget *parent)
        : QPlainTextEdit(parent), m_model(model)
    {
        setPlaceholderText(u"Ask the agent…"_s);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab moves on to the next control instead of writing a tab into the prompt.
        setTabChangesFocus(true);
        document()->setDocumentMargin(4);
        QPalette look = palette();
        // The field paints no background of its own, so the rounded panel drawn by the composer
        // shows through.
        look.setColor(QPalette::Base, Qt::transparent);
        setPalette(look);
        setBackgroundVisible(false);
        // An edit goes to the model, which may answer through inputChanged before setInput
        // returns. The height is fitted in either case, also when the text was set from the model.
        connect(this, &QPlainTextEdit::textChanged, this, [this] {
            if (!m_syncing)
                m_model.setInput(toPlainText());
            fitHeight();
        });
        connect(&m_model, &ComposerModel::inputChanged, this, [this] {
            // After ordinary typing both texts agree and nothing is touched. Setting the text
            // regardless would move the cursor to the end and clear the undo history at each key.
            if (toPlainText() == m_model.input())
                return;
            // setPlainText emits textChanged; the flag keeps that from coming back to the model as
            // if the user had edited the text.
            m_syncing = true;
            setPlainText(m_model.input());
            moveCursor(QTextCursor::End);
            m_syncing = false;
        });
        fitHeight();
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        ComposerModel::Clipboard clipboard;
        // The clipboard is read only for a paste, since fetching it can mean asking another
        // program for its data. For other keys the model gets an empty description.
        if (event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier)) {
            const QMimeData *data = QApplication::clipboard()->mimeData();
            // The first URL decides: a copied web link is not a file, and its text may still
            // become a long paste.
            clipboard.hasFiles = data && data->hasUrls() && !data->urls().isEmpty() && data->urls().front().isLocalFile();
            clipboard.hasImage = data && data->hasImage();
            clipboard.text = data && data->hasText() ? data->text() : QString();
        }
        // Keys reach the field only while it has the focus.
        switch (m_model.handleKey({event->key(), event->modifiers(), true}, clipboard)) {
        case ComposerModel::KeyAction::deliver:
            QPlainTextEdit::keyPressEvent(event);
            return;
        case ComposerModel::KeyAction::lineBreak:
            insertPlainText(u"\n"_s);
            return;
        case ComposerModel::KeyAction::leave:
            if (onLeave)
                onLeave();
            return;
        // The model has already acted inside handleKey, so all that is left is to keep the key
        // from the editor.
        case ComposerModel::KeyAction::swallow:
        case ComposerModel::KeyAction::submit:
        case ComposerModel::KeyAction::pressSend:
            return;
        }
    }

    bool canInsertFromMimeData(const QMimeData *source) const override
    {
        // A plain text editor takes text alone by default and would refuse an image before
        // insertFromMimeData is reached.
        return source->hasUrls() || source->hasImage() || QPlainTextEdit::canInsertFromMimeData(source);
    }

    // Takes what is pasted or dropped into the field. Local files become attachments, then an
    // image is tried, and the rest goes in as text; a web link is no local file and so ends up as
    // text.
    void insertFromMimeData(const QMimeData *source) override
    {
        QList<ComposerModel::PasteItem> items;
        for (const QUrl &url : source->urls()) {
            if (url.isLocalFile())
                items.append({url.toLocalFile(), {}});
        }
        // Data with both a file and a picture counts as the file, so one copy does not make two
        // attachments.
        if (items.isEmpty() && source->hasImage()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            qvariant_cast<QImage>(source->imageData()).save(&buffer, "PNG");
            // The empty path is what makes pasteItems treat the item as an image.
            items.append({{}, png});
        }
        if (!items.isEmpty()) {
            m_model.pasteItems(items);
            return;
        }
        QPlainTextEdit::insertFromMimeData(source);
    }

private:
    void fitHeight()
    {
        // A plain text document reports its height in lines, not pixels, wrapped lines included,
        // so it can be clamped to 1 to 10 directly. Three lines with a spacing of 17 give 3 × 17 +
        // 2 × 4 + 2 = 61 px. Beyond ten lines the field scrolls.
        const int lineHeight = fontMetrics().lineSpacing();
        const int lines = std::clamp(int(document()->size().height()), 1, 10);
        setFixedHeight(lines * lineHeight + 2 * int(document()->documentMargin()) + 2);
    }

    ComposerModel &m_model;
    // True only while the field takes over the model's text.
    bool m_syncing = false;
};

ComposerWidget::ComposerWidget(ComposerModel &model, QWidget *parent)
    : QWidget(parent), m_model(model)
{
    setAcceptDrops(true);
    setMaximumWidth(640);
    auto *outer = new QVBoxLayout(this);
    // The first number of each sum is the gap between the widget's edge and the painted panel, the
    // second the padding inside it. paintEvent draws the panel with the same gaps of 10 at the
    // sides and 8 below, so the two have to change together.
    outer->setContentsMargins(10 + 16, 14, 10 + 16, 8 + 10);
    outer->setSpacing(8);

    m_strip = new QWidget(this);
    m_chips = new QHBoxLayout(m_strip);
    m_chips->setContentsMargins(0, 4, 6, 0);
    m_chips->setSpacing(8);
    // The stretch stays the last item of the layout and pushes the chips to the left. rebuildChips
    // relies on it: it clears down to one item and inserts in front of it.
    m_chips->addStretch(1);
    auto *scroller = new QScrollArea(this);
    scroller->setWidget(m_strip);
    scroller->setWidgetResizable(true);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFixedHeight(stripHeight);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setStyleSheet(u"QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"_s);
    // The chips' own buttons take the keyboard; the strip around them does not.
    scroller->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroller);
    m_stripScroller = scroller;

    m_field = new PromptField(model, this);
    m_field->onLeave = [this] { Q_EMIT leaveRequested(); };
    outer->addWidget(m_field);
    // Why a send did nothing, under what was typed.
    m_notice = new QLabel(this);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    // Its words start where the prompt's do.
    m_notice->setIndent(int(m_field->document()->documentMargin()));
    m_notice->setVisible(false);
    outer->addWidget(m_notice);
    outer->addSpacing(6);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    m_add = circle(this, 32);
    m_add->setText(glyph(u"plus"_s));
    m_add->setAccessibleName(u"Add files to the conversation"_s);
    m_add->setToolTip(m_add->accessibleName());
    connect(m_add, &QToolButton::clicked, this, [this] {
        // A cancelled dialog returns an empty list, and importing that does nothing.
        const QStringList files = QFileDialog::getOpenFileNames(this);
        m_model.importFiles(files);
    });
    row->addWidget(m_add);

    // Makes a button with its menu, hands the menu back through the reference and returns the
    // button. The button owns the menu, and the calls below set the order in the row.
    const auto menuButton = [this, row](QMenu *&menu) {
        auto *button = new QToolButton(this);
        menu = new QMenu(button);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        row->addWidget(button);
        return button;
    };
    m_modelButton = menuButton(m_modelMenu);
    m_agentButton = menuButton(m_agentMenu);
    m_toolsButton = menuButton(m_toolsMenu);
    // Filled at the moment of opening, so the entries match the store as it is then. A change in
    // the store needs only the button's label redrawn, which refresh does.
    connect(m_modelMenu, &QMenu::aboutToShow, this, [this] {
        if (ModelStore *store = m_model.models())
            fillMenu(m_modelMenu, ComposerMenus::modelEntries(*store), [store](const QString &id) { ComposerMenus::chooseModel(*store, id); });
    });
    connect(m_agentMenu, &QMenu::aboutToShow, this, [this] {
        if (AgentStore *store = m_model.agents())
            fillMenu(m_agentMenu, ComposerMenus::agentEntries(*store), [store](const QString &id) { ComposerMenus::chooseAgent(*store, id); });
    });
    connect(m_toolsMenu, &QMenu::aboutToShow, this, [this] {
        if (McpStore *store = m_model.mcp())
            fillMenu(m_toolsMenu, ComposerMenus::mcpEntries(*store), [store](const QString &id) { ComposerMenus::chooseMcp(*store, id); });
    });
    row->addStretch(1);
    row->addSpacing(4);
    m_send = circle(this, 36);
    connect(m_send, &QToolButton::clicked, &m_model, &ComposerModel::pressSend);
    row->addWidget(m_send);
    outer->addLayout(row);

    // The composer itself is the first scope; a host that wants the shortcuts in a wider area
    // calls this again with another widget.
    setShortcutScope(this);
    // The model connected its own startMotion to this signal in its constructor, so it runs first
    // and applyMotion already finds the new transition under way.
    connect(&m_model, &ComposerModel::changed, this, &ComposerWidget::refresh);
    // The send button took the click: the next prompt is written where the last one was.
    connect(&m_model, &ComposerModel::sendRequested, this, &ComposerWidget::focusField);
    m_motion.setInterval(Motion::frame);
    connect(&m_motion, &QTimer::timeout, this, &ComposerWidget::applyMotion);
    // Needs all the widgets above, and so comes last.
    refresh();
}

QPlainTextEdit *ComposerWidget::field() const
{
    return m_field;
}

// Moves the send and stop shortcuts to another widget, replacing the earlier set; two live sets
// with overlapping scopes would make the keys ambiguous, and Qt would then activate neither.
void ComposerWidget::setShortcutScope(QWidget *scope)
{
    // A shortcut belongs to its scope and may have been destroyed with it. The guarded pointer is
    // then null, and deleting null does nothing.
    for (const QPointer<QShortcut> &shortcut : std::exchange(m_shortcuts, {}))
        delete shortcut.data();
    // Return and the keypad's Enter are different keys to Qt, so each needs its own shortcut.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Period)}) {
        auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(key)), scope);
        // The shortcut works while the keyboard is on the scope or on a widget inside it, not in
        // the rest of the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // A hidden composer (a subagent's page is open) has no button to press.
        connect(shortcut, &QShortcut::activated, this, [this, key] {
            if (isVisible())
                m_model.pressKeyEquivalent(key);
        });
        m_shortcuts.append(shortcut);
    }
}

void ComposerWidget::focusField()
{
    // Checked at the time of the call: showEvent queues this, and a composer hidden again in the
    // meantime must not take the keyboard.
    if (isVisible())
        m_field->setFocus(Qt::OtherFocusReason);
}

void ComposerWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window shown again from the task bar keeps its focus where it was.
    if (event->spontaneous())
        return;
    // Coming on screen (a conversation opened, a subagent's page closed): typing writes the prompt.
    // Queued, so that whatever showed the composer has finished placing the focus itself.
    QMetaObject::invokeMethod(this, &ComposerWidget::focusField, Qt::QueuedConnection);
}

// Brings the whole panel in line with the model. It runs on every changed signal, so on each
// keystroke too, and has to give the same result when nothing is different.
void ComposerWidget::refresh()
{
    rebuildChips();
    if (ModelStore *store = m_model.models())
        styleCapsule(m_modelButton, ComposerMenus::modelLabel(*store), this);
    m_modelButton->setVisible(m_model.models() != nullptr);
    m_agentButton->setVisible(m_model.showsAgentMenu());
    // showsAgentMenu is true only with a store that has agents, which is what allows the pointer
    // to be dereferenced here. The tools menu below follows the same rule.
    if (m_model.showsAgentMenu())
        styleCapsule(m_agentButton, ComposerMenus::agentLabel(*m_model.agents(), false), this);
    m_toolsButton->setVisible(m_model.showsToolsMenu());
    if (m_model.showsToolsMenu())
        styleCapsule(m_toolsButton, ComposerMenus::mcpLabel(*m_model.mcp(), false), this);

    m_notice->setText(m_model.notice());
    m_notice->setAccessibleName(m_model.notice());
    m_notice->setVisible(!m_model.notice().isEmpty());
    QPalette muted = m_notice->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(isDarkPalette(palette())));
    m_notice->setPalette(muted);

    const ComposerModel::SendButton send = m_model.sendButton();
    m_send->setText(glyph(send.symbol));
    m_send->setEnabled(send.enabled);
    m_send->setAccessibleName(send.accessibilityLabel);
    m_send->setToolTip(send.accessibilityLabel);
    keepOwnFocusRing(m_add);
    keepOwnFocusRing(m_send);
    m_add->setStyleSheet(u"QToolButton { border:2px solid transparent; border-radius:16px; font-size:15px; font-weight:600; background:%1; color:%2; }"
                         "QToolButton:focus { border-color:%3; }"_s.arg(styleSheetColor(primary(this, 0.08)),
                                                                         styleSheetColor(primary(this, 1)),
                                                                         styleSheetColor(focusRing(this))));
    // The send button's colours and the strip's height are left to this call, because they depend
    // on the moment and not on the state alone.
    applyMotion();
}

// Draws one frame of the two motions and sees to the timer. Both refresh and the timer call it, so
// it takes its values from the model's clock and counts no frames.
void ComposerWidget::applyMotion()
{
    // The button's look follows hasContent, and sendButton's look is exactly that.
    const double accent = m_model.sendAccent();
    const QColor background = blend(primary(this, 0.08), palette().color(QPalette::Highlight), accent);
    const QColor foreground = blend(palette().color(QPalette::PlaceholderText), Qt::white, accent);
    // The ring is the text colour: on the accent fill an accent ring would not show.
    const QString sheet = u"QToolButton { border:2px solid transparent; border-radius:18px; font-size:17px; font-weight:600; background:%1; color:%2; }"
                          "QToolButton:focus { border-color:%3; }"_s.arg(styleSheetColor(background), styleSheetColor(foreground),
                                                                          styleSheetColor(primary(this, 1)));
    // Setting a style sheet makes Qt work out the button's style again even if the text is the
    // same, so it is set only when a colour has changed.
    if (m_send->styleSheet() != sheet)
        m_send->setStyleSheet(sheet);
    const double open = m_model.stripOpen();
    m_stripScroller->setVisible(open > 0);
    // Half open gives 33 of the 66 px. At 0 the strip is hidden as well, so the layout leaves no
    // spacing for it.
    m_stripScroller->setFixedHeight(int(std::lround(open * stripHeight)));
    // The timer runs only while something moves; a resting panel causes no wake-ups. The first
    // change that starts a motion arrives through refresh and starts it again.
    if (!m_model.animating())
        m_motion.stop();
    else if (!m_motion.isActive())
        m_motion.start();
}

void ComposerWidget::rebuildChips()
{
    // Takes items from the front until the stretch alone is left. A layout item taken out belongs
    // to the caller and does not own its widget, so both are deleted.
    while (m_chips->count() > 1) {
        QLayoutItem *item = m_chips->takeAt(0);
        delete item->widget();
        delete item;
    }
    const QList<ComposerModel::Chip> chips = m_model.chips();
    for (qsizetype i = 0; i < chips.size(); ++i) {
        const ComposerModel::Chip &chip = chips[i];
        auto *face = new QLabel(m_strip);
        face->setFixedSize(56, 56);
        face->setAlignment(Qt::AlignCenter);
        face->setWordWrap(false);
        const QColor secondary = palette().color(QPalette::PlaceholderText);
        if (chip.face == ComposerModel::Chip::Face::thumbnail) {
            QPixmap picture(56, 56);
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRectF(0, 0, 56, 56), 10, 10);
            painter.setClipPath(clip);
            // The picture covers the square and what sticks out is cut off. An image of 200 × 100
            // is scaled to 112 × 56 and drawn at x = (56 − 112) / 2 = −28, so its middle shows.
            const QImage scaled = chip.thumbnail.scaled(56, 56, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            painter.drawImage(QPoint((56 - scaled.width()) / 2, (56 - scaled.height()) / 2), scaled);
            // Painting has to be finished before the label takes the pixmap.
            painter.end();
            face->setPixmap(picture);
        } else {
            const QString symbol = glyph(chip.face == ComposerModel::Chip::Face::pastedText ? u"text.alignleft"_s : u"doc"_s);
            QFont small = font();
            // The same 9 px as in the markup below, so the name is measured in the size it is
            // shown in. Its limit of 48 px leaves 4 px free on each side of the 56 px face.
            small.setPixelSize(9);
            const QString name = QFontMetrics(small).elidedText(chip.title, Qt::ElideRight, 48);
            // The name is escaped, as a file name may contain "<" or "&", which the label would
            // read as markup. Both values go into one arg call, so a "%1" or "%2" within the name
            // is not filled in.
            QString html = u"<div style='font-size:16px'>%1</div><div style='font-size:9px'>%2</div>"_s.arg(symbol, name.toHtmlEscaped());
            if (!chip.detail.isEmpty())
                html += u"<div style='font-size:9px; color:%1'>%2</div>"_s.arg(styleSheetColor(primary(this, 0.45)), chip.detail.toHtmlEscaped());
            face->setText(html);
            face->setStyleSheet(u"QLabel { background:%1; color:%2; border-radius:10px; }"_s.arg(styleSheetColor(primary(this, 0.06)), styleSheetColor(secondary)));
        }
        auto *remove = new QToolButton(face);
        remove->setText(glyph(u"xmark.circle.fill"_s));
        remove->setAccessibleName(chip.removeLabel);
        remove->setToolTip(chip.removeLabel);
        remove->setFixedSize(18, 18);
        // Puts the button in the top right corner, at x = 38. It is a child of the face and lies
        // over the picture or text without a layout.
        remove->move(56 - 18, 0);
        remove->setStyleSheet(u"QToolButton { border:none; border-radius:9px; background:rgba(0,0,0,153); color:white; font-size:10px; }"_s);
        // Copied for the handler, because the list that the chip refers to ends with this
        // function.
        const QString id = chip.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { m_model.attachments().remove(id); });
        // Inserting at the chip's own index keeps the attachments' order and leaves the stretch at
        // the end.
        m_chips->insertWidget(int(i), face);
    }
}

void ComposerWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The extra half pixel puts the 1 px outline on whole pixels; on the edge between two it would
    // be smeared over both.
    const QRectF panel = QRectF(rect()).adjusted(10.5, 0.5, -10.5, -8.5);
    QPainterPath path;
    path.addRoundedRect(panel, 26, 26);
    painter.fillPath(path, primary(this, 0.06));
    painter.setPen(QPen(primary(this, 0.08), 1));
    painter.drawPath(path);
}

void ComposerWidget::dragEnterEvent(QDragEnterEvent *event)
{
    // The cursor shows a possible drop for any URL; whether one of them is a local file is settled
    // in dropEvent.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ComposerWidget::dropEvent(QDropEvent *event)
{
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    // A drop of web links alone leaves the list empty, and the action is then not accepted.
    if (m_model.dropFiles(paths))
        event->acceptProposedAction();
}

} // namespace kestrel
