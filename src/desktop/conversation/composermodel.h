#pragma once

#include "desktop/conversation/promptattachments.h"
#include "desktop/style/motion.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kestrel {

class AgentStore;
class McpStore;
class ModelStore;

// The prompt panel at the bottom of a session: when send and stop are called, how keys,
// pastes, drops and picked files turn into text or attachments, and what the panel shows.
// It owns no prompt: the text is its host's, the attachments are the host's
// PromptAttachments, and the host binds sendRequested and abortRequested to the turn.
class ComposerModel : public QObject {
    Q_OBJECT
public:
    // Texts longer than this (in user-perceived characters), or with more lines than
    // longPasteLines, become a pasted-text attachment instead of field text.
    static constexpr int longPasteCharacters = 800;
    static constexpr int longPasteLines = 10;

    struct SendButton {
        enum class Look { accent, faint };
        QString symbol; // "stop.fill" or "arrow.up"
        Look look = Look::faint;
        QString accessibilityLabel;
        bool enabled = false;
        bool operator==(const SendButton &) const = default;
    };

    struct Chip {
        enum class Face { thumbnail, pastedText, document };
        QString id;
        Face face = Face::document;
        QString title; // "Pasted text", or the file's name
        QString detail; // "12 lines" for a pasted text
        QString removeLabel;
        QImage thumbnail;
    };

    // What the prompt field does with a key press.
    // leave: the field hands the keyboard back to the conversation (Escape).
    enum class KeyAction { deliver, swallow, lineBreak, submit, pressSend, leave };
    struct Key {
        int key = 0; // Qt::Key
        Qt::KeyboardModifiers modifiers;
        bool fieldFocused = false;
    };
    // What the clipboard holds when Ctrl+V is pressed.
    struct Clipboard {
        bool hasFiles = false;
        bool hasImage = false;
        QString text; // the plain text, empty when there is none
    };
    // One item of a paste: a file location or an image's bytes.
    struct PasteItem {
        QString path;
        QByteArray image;
    };

    ComposerModel(PromptAttachments &attachments, ModelStore *models, AgentStore *agents, McpStore *mcp,
                  QObject *parent = nullptr);

    const QString &input() const { return m_input; }
    // Every edit of the field comes here; one that adds a long text at once turns it into an
    // attachment and puts the field back as it was (inputChanged tells the field).
    void setInput(const QString &input);
    void clearInput();
    bool running() const { return m_running; }
    // The host passes the turn's running flag.
    void setRunning(bool running);
    // The host says whether the session's state is known. Until it is, an open question may be
    // waiting on the Mac, and a prompt would queue behind it: nothing is sent, and a send that
    // was tried says why (notice).
    static inline const QString loadingNotice =
        QStringLiteral("The conversation is still loading \u2014 nothing was sent.");
    bool stateKnown() const { return m_stateKnown; }
    void setStateKnown(bool known);
    // A line under the prompt telling why a send did nothing; empty when there is none.
    const QString &notice() const { return m_notice; }

    bool inputIsBlank() const;
    bool hasContent() const;
    bool sendBlocked() const;
    SendButton sendButton() const;
    QList<Chip> chips() const;
    bool showsAgentMenu() const;
    bool showsToolsMenu() const;

    // The panel's motion at this moment of the model's clock: how far the send button has
    // turned from its faint look to its accent one (0…1), which eases over 0.15 s after
    // its look changes; and how far the attachment strip is open (0…1), which eases over 0.2 s
    // after the number of attachments changes. Both land at once with less motion.
    double sendAccent() const;
    double stripOpen() const;
    bool animating() const;
    // Seconds on any steady clock; the system's by default.
    void setClock(std::function<double()> seconds);

    PromptAttachments &attachments() const { return m_attachments; }
    ModelStore *models() const;
    AgentStore *agents() const;
    McpStore *mcp() const;

    // The send button: stop while a turn runs, else send unless there is nothing to send.
    void pressSend();
    // Return in the field: sends, but never a second prompt while one runs.
    void submit();
    KeyAction handleKey(const Key &key, const Clipboard &clipboard);
    // Ctrl with `key` (Return, Enter or the period), wherever the keyboard is in the pane: the
    // send button's press when the key is its shortcut in the current state; false otherwise.
    bool pressKeyEquivalent(int key);
    // Ctrl+V: a long plain text becomes an attachment; true when it was taken.
    bool takeLongPaste(const Clipboard &clipboard);
    void pasteItems(const QList<PasteItem> &items);
    void importFiles(const QStringList &paths);
    bool dropFiles(const QStringList &paths);

Q_SIGNALS:
    void inputChanged();
    void changed();
    void sendRequested();
    void abortRequested();

private:
    bool isLong(QStringView text) const;
    // The send button wears the accent: it stops a turn, or it would send.
    bool accented() const;
    // A send tried now: true when it may go, else the notice says why not.
    bool mayRequestSend();
    void startMotion();
    double now() const;

    PromptAttachments &m_attachments;
    QPointer<ModelStore> m_models;
    QPointer<AgentStore> m_agents;
    QPointer<McpStore> m_mcp;
    QString m_input;
    bool m_running = false;
    bool m_stateKnown = true;
    QString m_notice;
    std::function<double()> m_clock;
    bool m_hadContent = false;
    qsizetype m_attachmentCount = 0;
    Transition m_sendAccent;
    Transition m_stripOpen;
};

} // namespace kestrel
