#pragma once

#include "kit/model/permissionrequest.h"
#include "kit/model/permissionscope.h"

#include <QString>

#include <functional>
#include <optional>

namespace kestrel {

// The permission card's state and answers. It builds an answer and hands it to `reply`; it
// sends nothing itself. Its state belongs to the request on screen: a newer request starts
// afresh, so nothing chosen for one request is ever sent for another.
class PermissionCard {
public:
    enum class Mode { standard, confirmingAlways, choosingScope, redirecting };
    // The second button of the standard row.
    enum class Second { allowWithScope, always, none };
    using Reply = std::function<void(const PermissionAnswer &)>;

    static inline const QString redirectQuestion = QStringLiteral("What should it do instead?");
    static inline const QString redirectPlaceholder = QStringLiteral("Optional \u2014 leave blank to just say no");
    static inline const QString scopeHeading = QStringLiteral("Allow, and stop asking for");
    static inline const QString rememberToggle = QStringLiteral("Remember on this Mac");

    PermissionCard(PermissionRequest request, std::optional<QString> conversation, Reply reply);

    // Shows another request: its own state starts from the beginning.
    void setRequest(PermissionRequest request);
    void setConversation(std::optional<QString> conversation) { m_conversation = std::move(conversation); }
    const std::optional<QString> &conversation() const { return m_conversation; }

    const PermissionRequest &request() const { return m_request; }
    Mode mode() const;
    bool isHighRisk() const { return m_request.risk == u"high"; }
    bool isSubagentRequest() const;
    QString title() const;
    QString patternsText() const { return m_request.patterns.value_or(QStringList{}).join(u'\n'); }
    // "“Always” allows a, b for the rest of this session."; none when nothing is listed.
    std::optional<QString> alwaysNote() const;
    QString alwaysQuestion() const;
    static std::optional<QString> queuedText(int queued);
    Second secondButton() const;
    // "Allow and Remember" or "Allow".
    QString scopeButtonTitle() const;
    QString scopeExplanation() const;
    std::optional<PermissionScope> selectedScope() const;
    const std::optional<QString> &scopeID() const { return m_scopeID; }
    bool remember() const { return m_remember; }
    const QString &redirection() const { return m_redirection; }

    // The buttons.
    void allowOnce() { send({QStringLiteral("once"), std::nullopt, std::nullopt}); }
    void askAlways() { m_confirmingAlways = true; }
    void allowAlways() { send({QStringLiteral("always"), std::nullopt, std::nullopt}); }
    void openScopes();
    void chooseScope(const QString &id) { m_scopeID = id; }
    void setRemember(bool on) { m_remember = on; }
    void allowScope();
    void startRedirect() { m_redirecting = true; }
    void setRedirection(QString text) { m_redirection = std::move(text); }
    void rejectWithRedirection();
    // "Back" of whichever mode is open.
    void back();

private:
    void send(const PermissionAnswer &answer);

    PermissionRequest m_request;
    std::optional<QString> m_conversation;
    Reply m_reply;
    bool m_confirmingAlways = false;
    bool m_choosingScope = false;
    std::optional<QString> m_scopeID;
    bool m_remember = false;
    bool m_redirecting = false;
    QString m_redirection;
};

} // namespace kestrel
