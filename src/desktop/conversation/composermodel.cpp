/*
 * Holds the state of the prompt panel and decides what an edit, key, paste or press does to it.
 * Text comes in through setInput, keys through handleKey, and the send button through pressSend;
 * they end in an attachment, a new input text, or a request signal that the host acts on. Changes
 * of the attachments and the stores are passed on as the model's own changed signal. That signal
 * first runs startMotion, which compares the panel with its last known look and starts the
 * transitions that sendAccent and stripOpen read from the clock.
 */
#include "desktop/conversation/composermodel.h"

#include "desktop/state/agentstores.h"
#include "desktop/state/mcpstore.h"
#include "kit/core/characters.h"
#include "kit/core/counted.h"
#include "kit/core/graphemes.h"

#include <chrono>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// An accented letter can be one code point or a letter with a combining mark. Decomposing both
// makes the two forms equal, so a field that hands back the other form does not make unchanged
// text look inserted. The plain comparison comes first because it settles most cases without a
// conversion.
bool sameCharacter(QStringView a, QStringView b)
{
    return a == b || a.toString().normalized(QString::NormalizationForm_D) == b.toString().normalized(QString::NormalizationForm_D);
}

} // namespace

ComposerModel::ComposerModel(PromptAttachments &attachments, ModelStore *models, AgentStore *agents, McpStore *mcp,
                             QObject *parent)
    : QObject(parent), m_attachments(attachments), m_models(models), m_agents(agents), m_mcp(mcp)
{
    connect(&attachments, &PromptAttachments::changed, this, &ComposerModel::changed);
    if (models)
        connect(models, &ModelStore::changed, this, &ComposerModel::changed);
    if (agents)
        connect(agents, &AgentStore::changed, this, &ComposerModel::changed);
    if (mcp)
        connect(mcp, &McpStore::changed, this, &ComposerModel::changed);
    // Connected first, so the panel redraws with the motion already started.
    connect(this, &ComposerModel::changed, this, &ComposerModel::startMotion);
    // The starting look is taken without motion: a panel opened with attachments has its strip
    // open at once. Despite its name, m_hadContent holds the last accented(), which also depends
    // on the state being known.
    m_hadContent = accented();
    m_attachmentCount = attachments.items().size();
    m_sendAccent.jump(m_hadContent ? 1 : 0);
    m_stripOpen.jump(m_attachmentCount > 0 ? 1 : 0);
}

void ComposerModel::setClock(std::function<double()> seconds)
{
    m_clock = std::move(seconds);
}

double ComposerModel::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ComposerModel::startMotion()
{
    const bool content = accented();
    const qsizetype count = m_attachments.items().size();
    // Transitions get a new target only when the look or the count differs from last time, so
    // typing a second letter does not restart the send button's turn. Going from one attachment to
    // none closes the strip.
    if (content != m_hadContent)
        m_sendAccent.setTarget(content ? 1 : 0, now(), Motion::quick, Motion::easeInOut);
    if (count != m_attachmentCount)
        m_stripOpen.setTarget(count > 0 ? 1 : 0, now(), Motion::standard, Motion::easeInOut);
    m_hadContent = content;
    m_attachmentCount = count;
}

double ComposerModel::sendAccent() const
{
    return m_sendAccent.value(now());
}

double ComposerModel::stripOpen() const
{
    return m_stripOpen.value(now());
}

bool ComposerModel::animating() const
{
    const double t = now();
    return m_sendAccent.running(t) || m_stripOpen.running(t);
}

ModelStore *ComposerModel::models() const
{
    return m_models;
}

AgentStore *ComposerModel::agents() const
{
    return m_agents;
}

McpStore *ComposerModel::mcp() const
{
    return m_mcp;
}

bool ComposerModel::isLong(QStringView text) const
{
    // Exactly 800 characters or exactly 10 lines still count as short.
    return graphemeCount(text) > longPasteCharacters || lineCount(text) > longPasteLines;
}

void ComposerModel::setInput(const QString &input)
{
    const QString old = m_input;
    m_input = input;
    // Cheap on every keystroke: only a text that grew by more than the limit is split.
    const qsizetype growth = graphemeCount(input) - graphemeCount(old);
    if (growth > longPasteCharacters) {
        const QList<QStringView> before = graphemeSplit(old);
        const QList<QStringView> after = graphemeSplit(input);
        // The insertion is what remains between the common head and the common tail. For "ab"
        // turned into "aXYb" the prefix is 1, the suffix is 1 and "XY" was inserted.
        qsizetype prefix = 0;
        while (prefix < before.size() && prefix < after.size() && sameCharacter(before[prefix], after[prefix]))
            ++prefix;
        qsizetype suffix = 0;
        // The tail may use only what the head has left over, or repeated characters would count
        // twice: from "aa" to "aaa" the prefix is 2, the suffix has to stay 0, and one "a" was
        // inserted.
        while (suffix < before.size() - prefix && suffix < after.size() - prefix
               && sameCharacter(before[before.size() - 1 - suffix], after[after.size() - 1 - suffix]))
            ++suffix;
        QString inserted;
        for (qsizetype i = prefix; i < after.size() - suffix; ++i)
            inserted += after[i];
        if (isLong(inserted)) {
            m_attachments.addPastedText(inserted);
            // The whole edit is undone, so a selection that the paste replaced comes back too.
            m_input = old;
        }
    }
    // Emitted for ordinary edits as well; the field compares texts and rewrites itself only where
    // they differ.
    Q_EMIT inputChanged();
    Q_EMIT changed();
}

void ComposerModel::clearInput()
{
    setInput(QString());
}

void ComposerModel::setRunning(bool running)
{
    m_running = running;
    Q_EMIT changed();
}

void ComposerModel::setStateKnown(bool known)
{
    if (m_stateKnown == known)
        return;
    m_stateKnown = known;
    // Its reason has gone; what was typed stays, and the pane now shows what waits, if anything.
    if (known)
        m_notice.clear();
    Q_EMIT changed();
}

bool ComposerModel::mayRequestSend()
{
    if (m_stateKnown)
        return true;
    // A repeated try finds the notice already set and causes no further redraw.
    if (m_notice != loadingNotice) {
        m_notice = loadingNotice;
        Q_EMIT changed();
    }
    return false;
}

bool ComposerModel::inputIsBlank() const
{
    // An empty text counts as blank, as there is no character to say otherwise.
    return std::all_of(m_input.cbegin(), m_input.cend(), [](QChar c) { return isBlank(c); });
}

bool ComposerModel::hasContent() const
{
    return m_running || !inputIsBlank() || !m_attachments.items().isEmpty();
}

bool ComposerModel::accented() const
{
    return m_running || !sendBlocked();
}

bool ComposerModel::sendBlocked() const
{
    // A running turn is never blocked here, since the button then stops the turn; an unknown state
    // blocks only sending.
    return !hasContent() || (!m_stateKnown && !m_running);
}

ComposerModel::SendButton ComposerModel::sendButton() const
{
    if (m_running)
        return {u"stop.fill"_s, SendButton::Look::accent, u"Stop the agent"_s, true};
    const bool blocked = sendBlocked();
    return {u"arrow.up"_s, blocked ? SendButton::Look::faint : SendButton::Look::accent, u"Send"_s, !blocked};
}

QList<ComposerModel::Chip> ComposerModel::chips() const
{
    QList<Chip> chips;
    for (const PromptAttachments::Item &item : m_attachments.items()) {
        Chip chip;
        chip.id = item.id;
        // A thumbnail decides the face before the pasted flag is looked at.
        if (!item.thumbnail.isNull()) {
            chip.face = Chip::Face::thumbnail;
            chip.thumbnail = item.thumbnail;
            chip.title = item.name;
        } else if (item.pasted) {
            chip.face = Chip::Face::pastedText;
            chip.title = u"Pasted text"_s;
            chip.detail = counted(item.lineCount(), "line"_L1, "lines"_L1);
        } else {
            chip.face = Chip::Face::document;
            chip.title = item.name;
        }
        chip.removeLabel = item.pasted ? u"Remove pasted text"_s : u"Remove "_s + item.name;
        chips.append(std::move(chip));
    }
    return chips;
}

bool ComposerModel::showsAgentMenu() const
{
    return m_agents && !m_agents->agents().isEmpty();
}

bool ComposerModel::showsToolsMenu() const
{
    return m_mcp && !m_mcp->servers().isEmpty();
}

void ComposerModel::pressSend()
{
    // Content is checked before mayRequestSend, so pressing with an empty prompt raises no notice.
    if (m_running)
        Q_EMIT abortRequested();
    else if (hasContent() && mayRequestSend())
        Q_EMIT sendRequested();
}

void ComposerModel::submit()
{
    if (!m_running && mayRequestSend())
        Q_EMIT sendRequested();
}

ComposerModel::KeyAction ComposerModel::handleKey(const Key &key, const Clipboard &clipboard)
{
    if (!key.fieldFocused)
        return KeyAction::deliver;
    // Other modifier bits are dropped, above all the keypad's, so that Enter on the number pad
    // compares equal to no modifier and submits like Return.
    const Qt::KeyboardModifiers held = key.modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool isReturn = key.key == Qt::Key_Return || key.key == Qt::Key_Enter;
    if (held == Qt::ControlModifier && key.key == Qt::Key_V)
        return takeLongPaste(clipboard) ? KeyAction::swallow : KeyAction::deliver;
    if (isReturn && held == Qt::NoModifier) {
        // The key counts as used even when submit sends nothing, so a plain Return does not add a
        // line to the prompt.
        submit();
        return KeyAction::submit;
    }
    if (isReturn && (held == Qt::ShiftModifier || held == Qt::AltModifier))
        return KeyAction::lineBreak;
    if (key.key == Qt::Key_Escape && held == Qt::NoModifier)
        return KeyAction::leave;
    // Outside its state the shortcut is not taken: Ctrl+Return during a turn goes to the field
    // like any other key.
    if (held == Qt::ControlModifier && pressKeyEquivalent(key.key))
        return KeyAction::pressSend;
    return KeyAction::deliver;
}

bool ComposerModel::pressKeyEquivalent(int key)
{
    // The send button's shortcuts: Ctrl+Return sends, Ctrl+. stops; each only in its own state.
    const bool isReturn = key == Qt::Key_Return || key == Qt::Key_Enter;
    if ((isReturn && !m_running) || (key == Qt::Key_Period && m_running)) {
        pressSend();
        return true;
    }
    return false;
}

bool ComposerModel::takeLongPaste(const Clipboard &clipboard)
{
    // Files and images are left to the field's own paste, which hands them to pasteItems.
    if (clipboard.hasFiles || clipboard.hasImage || !isLong(clipboard.text))
        return false;
    m_attachments.addPastedText(clipboard.text);
    return true;
}

void ComposerModel::pasteItems(const QList<PasteItem> &items)
{
    for (const PasteItem &item : items) {
        // A path wins over image bytes; an item with neither is passed over.
        if (!item.path.isEmpty())
            m_attachments.addFile(item.path);
        else if (!item.image.isEmpty())
            m_attachments.addImage(item.image, u"pasted.jpg"_s);
    }
}

void ComposerModel::importFiles(const QStringList &paths)
{
    for (const QString &path : paths)
        m_attachments.addFile(path);
}

bool ComposerModel::dropFiles(const QStringList &paths)
{
    importFiles(paths);
    // False for an empty list lets the caller refuse a drop that carried no usable file.
    return !paths.isEmpty();
}

} // namespace kestrel
