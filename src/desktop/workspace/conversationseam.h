#pragma once

#include <functional>

class QWidget;

namespace kestrel {

class SessionPaneModel;

// The two widgets of a conversation the session pane hosts: the transcript (with its answer
// cards) above, the composer below; the pane puts the slash suggestions between them.
struct ConversationParts {
    QWidget *transcript = nullptr;
    QWidget *composer = nullptr;
};

// Makes the conversation of one pane identity. It binds its composer's text to the pane's
// `input` both ways, sends through `takeMessage`, and reports the session id, title, running
// state and pending answers through the pane model.
using ConversationFactory = std::function<ConversationParts(SessionPaneModel &pane, QWidget *parent)>;

} // namespace kestrel
