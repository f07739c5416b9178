#pragma once

#include "desktop/state/ownerauthenticator.h"
#include "desktop/state/turncontroller.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class Settings;

// The owner's choice whether approvals ask first. On unless the setting says otherwise: an
// approval lets the agent run commands on this computer, and the window may be open for
// anyone at it.
class SettingOwnerCheck final : public OwnerCheck {
public:
    static inline const QString key = QStringLiteral("AskOwnerBeforeApproval");

    SettingOwnerCheck(Settings &settings, std::unique_ptr<OwnerCheck> ask);
    QCoro::Task<bool> confirm(QString reason, QString request) override;
    std::optional<QString> refusal() const override { return m_ask ? m_ask->refusal() : std::nullopt; }

    static bool enabled(const Settings &settings);

private:
    Settings &m_settings;
    std::unique_ptr<OwnerCheck> m_ask;
};

// One owner check on screen: what is approved, and the tries at the account's password. It
// holds no secret: each try is handed on and wiped. The dialog binds to it.
class OwnerPrompt : public QObject {
    Q_OBJECT
public:
    static constexpr int tries = 3; // as sudo gives
    static inline const QString approveTitle = QStringLiteral("Approve");
    static inline const QString wrongText = QStringLiteral("That password didn't work \u2014 try again.");
    static inline const QString refusedText =
        QStringLiteral("That password didn't work three times \u2014 nothing was approved. On an account "
                       "without a password, turn the check off: AskOwnerBeforeApproval=false in "
                       "~/.config/kestrel/settings.ini.");

    OwnerPrompt(OwnerAuthenticator &authenticator, QString reason, QString request, QObject *parent = nullptr);

    const QString &reason() const { return m_reason; }
    const QString &request() const { return m_request; }
    // "Enter the password of ada to approve."
    QString instruction() const;
    bool checking() const { return m_checking; }
    const std::optional<QString> &error() const { return m_error; }
    bool done() const { return m_done; }
    bool approved() const { return m_approved; }
    // Every try failed (as opposed to a cancel).
    bool refused() const { return m_done && !m_approved && m_failures >= tries; }

    // Checks a try, which it takes and wipes; nothing while one is checked or once done.
    void submit(QByteArray secret);
    void cancel();

Q_SIGNALS:
    void changed();
    // Once: approved, or refused after the last try, or cancelled.
    void finished(bool approved);

private:
    QCoro::Task<> check(QByteArray secret);
    void finish(bool approved);

    OwnerAuthenticator &m_authenticator;
    QString m_reason;
    QString m_request;
    bool m_checking = false;
    int m_failures = 0;
    std::optional<QString> m_error;
    bool m_done = false;
    bool m_approved = false;
};

// Asks the system for the owner's password before an approval, where it can ask at all (where
// it cannot, the approval goes ahead). A success counts for five minutes, as sudo's does, so a
// run of approvals asks once; a failure or a cancel counts for nothing.
class SystemOwnerCheck final : public OwnerCheck {
public:
    static constexpr std::chrono::minutes remembered{5};
    // Puts the prompt on screen and returns once it has finished.
    using Show = std::function<QCoro::Task<>(OwnerPrompt &prompt)>;

    SystemOwnerCheck(OwnerAuthenticator &authenticator, Show show, std::function<Date()> now = {});
    QCoro::Task<bool> confirm(QString reason, QString request) override;
    std::optional<QString> refusal() const override { return m_refusal; }

private:
    OwnerAuthenticator &m_authenticator;
    std::optional<QString> m_refusal;
    Show m_show;
    std::function<Date()> m_now;
    std::optional<Date> m_approvedAt;
};

} // namespace kestrel
