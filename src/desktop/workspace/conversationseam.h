#pragma once

#include <functional>

class QWidget;

namespace kestrel {

class OwnerAuthenticator;
class SessionPaneModel;
class Settings;
class TurnController;

// The widgets of a conversation the session pane hosts: the transcript (with its answer cards)
// above, the composer below, the pane's slash suggestions between them; and the inspector
// column beside them while the workspace shows it (none: no column); and what the title bar
// shows of the turn (its activity, its usage) before the inspector button.
struct ConversationParts {
    QWidget *transcript = nullptr;
    QWidget *composer = nullptr;
    QWidget *inspector = nullptr;
    QWidget *status = nullptr;
};

// Makes the conversation of one pane identity. It binds its composer's text to the pane's
// `input` both ways, sends through `takeMessage`, and reports the session id, title, running
// state and pending answers through the pane model.
using ConversationFactory = std::function<ConversationParts(SessionPaneModel &pane, QWidget *parent)>;

// The inspector column of a conversation, made by whoever draws it, from the pane and the
// pane's turn controller.
using InspectorFactory = std::function<QWidget *(SessionPaneModel &pane, TurnController &turn, QWidget *parent)>;

// The conversations the app shows: each pane's real conversation on the window's links, on the
// system's clock, with its inspector. An approval first asks the owner's password in the window
// (checked by `authenticator`; a success counts for five minutes in every pane), unless
// `settings` turn that off; without an authenticator nothing is approved while the check is on.
ConversationFactory windowConversations(Settings &settings, OwnerAuthenticator *authenticator);

} // namespace kestrel
