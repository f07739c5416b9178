/*
 * Holds the choices made on a permission card and turns them into one answer for the reply
 * callback. Three flags record which step is open, and mode() derives the visible step from them.
 * The buttons either set a flag or send an answer; sending changes nothing in the card, which
 * keeps its state until setRequest brings a request with another id.
 */
#include "desktop/conversation/permissioncard.h"

#include "desktop/state/activity.h"

namespace kestrel {

PermissionCard::PermissionCard(PermissionRequest request, std::optional<QString> conversation, Reply reply)
    : m_request(std::move(request)), m_conversation(std::move(conversation)), m_reply(std::move(reply))
{
}

void PermissionCard::setRequest(PermissionRequest request)
{
    // The same id means the same request with newer details, so an open step and typed text
    // survive. If its scopes have changed, the chosen id may match none of them, and allowScope
    // then sends nothing.
    if (request.id != m_request.id) {
        // A choice made for the request before must never answer this one.
        m_confirmingAlways = false;
        m_choosingScope = false;
        m_scopeID.reset();
        m_remember = false;
        m_redirecting = false;
        m_redirection.clear();
    }
    m_request = std::move(request);
}

// More than one flag can be set, so the order here decides. Redirecting started while choosing a
// scope hides the scopes, and back() then returns to them.
PermissionCard::Mode PermissionCard::mode() const
{
    if (m_redirecting)
        return Mode::redirecting;
    if (m_choosingScope)
        return Mode::choosingScope;
    if (m_confirmingAlways)
        return Mode::confirmingAlways;
    return Mode::standard;
}

bool PermissionCard::isSubagentRequest() const
{
    // Both ids must be known. With either one missing, the request counts as belonging to this
    // conversation.
    return m_request.sessionID && m_conversation && *m_request.sessionID != *m_conversation;
}

QString PermissionCard::title() const
{
    if (!m_request.permission)
        return QStringLiteral("Permission");
    const QString &p = *m_request.permission;
    if (p == u"bash")
        return isHighRisk() ? QStringLiteral("Run a risky command?") : QStringLiteral("Run a command?");
    if (p == u"edit" || p == u"write" || p == u"patch")
        return QStringLiteral("Edit files?");
    if (p == u"external_directory")
        return QStringLiteral("Reach outside the project?");
    if (p == u"webfetch" || p == u"websearch")
        return QStringLiteral("Access the network?");
    // Any other permission is titled with its own name, so a new kind still gets a heading.
    return capitalizedWords(p);
}

std::optional<QString> PermissionCard::alwaysNote() const
{
    if (!m_request.always || m_request.always->isEmpty())
        return std::nullopt;
    return QStringLiteral("\u201CAlways\u201D allows ") + m_request.always->join(QStringLiteral(", "))
           + QStringLiteral(" for the rest of ")
           + (isSubagentRequest() ? QStringLiteral("this subagent\u2019s session") : QStringLiteral("this session"))
           + u'.';
}

QString PermissionCard::alwaysQuestion() const
{
    return QStringLiteral("Allow every ") + m_request.permission.value_or(QStringLiteral("action"))
           + QStringLiteral(" like this until OpenCode restarts?");
}

std::optional<QString> PermissionCard::queuedText(int queued)
{
    if (queued < 1)
        return std::nullopt;
    return QString::number(queued) + QStringLiteral(" more waiting");
}

PermissionCard::Second PermissionCard::secondButton() const
{
    // Scopes are looked at before the risk: a high-risk request that lists scopes still offers
    // them. Without scopes, high risk leaves no second button at all.
    if (m_request.scopes && !m_request.scopes->isEmpty())
        return Second::allowWithScope;
    return isHighRisk() ? Second::none : Second::always;
}

QString PermissionCard::scopeButtonTitle() const
{
    return m_remember ? QStringLiteral("Allow and Remember") : QStringLiteral("Allow");
}

QString PermissionCard::scopeExplanation() const
{
    if (m_remember)
        return QStringLiteral("Saved to this project's opencode.json, for every conversation. This conversation has "
                              "it now; the rest after OpenCode next restarts.");
    return QStringLiteral("This conversation only, until OpenCode restarts.");
}

// Looks the chosen id up in the current request each time, so an id that is not listed there gives
// no scope.
std::optional<PermissionScope> PermissionCard::selectedScope() const
{
    if (!m_scopeID || !m_request.scopes)
        return std::nullopt;
    for (const PermissionScope &scope : *m_request.scopes) {
        if (scope.id == *m_scopeID)
            return scope;
    }
    return std::nullopt;
}

void PermissionCard::openScopes()
{
    const bool any = m_request.scopes && !m_request.scopes->isEmpty();
    // The first scope is chosen in advance, so allowScope can answer at once. With no scopes the
    // id is cleared and allowScope does nothing.
    m_scopeID = any ? std::optional(m_request.scopes->constFirst().id) : std::nullopt;
    m_choosingScope = true;
}

void PermissionCard::allowScope()
{
    const std::optional<PermissionScope> scope = selectedScope();
    if (!scope)
        return;
    // The grant makes this differ from allowAlways, which sends "always" with none. It carries the
    // patterns of the chosen scope and whether to remember them.
    send({QStringLiteral("always"), std::nullopt,
          PermissionGrant{m_request.permission.value_or(QString()), scope->patterns, m_remember}});
}

void PermissionCard::rejectWithRedirection()
{
    // Blank text is sent as no message, a plain refusal. Text of spaces alone is not empty and is
    // sent as typed.
    send({QStringLiteral("reject"), m_redirection.isEmpty() ? std::nullopt : std::optional(m_redirection),
          std::nullopt});
}

// Closes only the step in view. The typed redirection and the remember choice stay for the next
// opening, while openScopes picks the first scope anew.
void PermissionCard::back()
{
    switch (mode()) {
    case Mode::redirecting:
        m_redirecting = false;
        break;
    case Mode::choosingScope:
        m_choosingScope = false;
        break;
    case Mode::confirmingAlways:
        m_confirmingAlways = false;
        break;
    case Mode::standard:
        break;
    }
}

void PermissionCard::send(const PermissionAnswer &answer)
{
    // Calling an empty std::function throws, so a card without a callback drops the answer.
    if (m_reply)
        m_reply(answer);
}

} // namespace kestrel
