/*
 * Decides whether an approval may go ahead by asking for the owner's password. SettingOwnerCheck
 * passes everything while the setting is off and otherwise defers to the check it owns.
 * SystemOwnerCheck accepts a recent approval or shows an OwnerPrompt, which takes passwords until
 * one passes, the tries run out or it is cancelled.
 */
#include "desktop/conversation/ownercheck.h"

#include "kit/core/settings.h"

#include <QPointer>

namespace kestrel {

SettingOwnerCheck::SettingOwnerCheck(Settings &settings, std::unique_ptr<OwnerCheck> ask)
    : m_settings(settings), m_ask(std::move(ask))
{
}

bool SettingOwnerCheck::enabled(const Settings &settings)
{
    // An unset value counts as on; only a stored false turns the check off.
    return settings.boolean(key).value_or(true);
}

QCoro::Task<bool> SettingOwnerCheck::confirm(QString reason, QString request)
{
    // Read at every approval, so turning the check on takes effect at once.
    if (!enabled(m_settings))
        co_return true;
    // Without anyone to ask, nothing passes.
    if (!m_ask)
        co_return false;
    co_return co_await m_ask->confirm(std::move(reason), std::move(request));
}

OwnerPrompt::OwnerPrompt(OwnerAuthenticator &authenticator, QString reason, QString request, QObject *parent)
    : QObject(parent), m_authenticator(authenticator), m_reason(std::move(reason)), m_request(std::move(request))
{
}

QString OwnerPrompt::instruction() const
{
    return QStringLiteral("Enter the password of %1 to approve.").arg(m_authenticator.account());
}

void OwnerPrompt::submit(QByteArray secret)
{
    // One password is checked at a time. A secret that won't be handed on is wiped here.
    if (m_checking || m_done) {
        wipeSecret(secret);
        return;
    }
    check(std::move(secret));
}

QCoro::Task<> OwnerPrompt::check(QByteArray secret)
{
    QPointer<OwnerPrompt> self(this);
    m_checking = true;
    m_error.reset();
    Q_EMIT changed();
    const bool passed = co_await m_authenticator.check(std::move(secret));
    // The prompt may have been destroyed or cancelled during the wait, so `self` is tested before
    // any member is touched. A correct password arriving after a cancel doesn't approve.
    if (!self || m_done)
        co_return;
    m_checking = false;
    if (passed) {
        finish(true);
        co_return;
    }
    if (++m_failures >= tries) {
        finish(false);
        co_return;
    }
    m_error = wrongText;
    Q_EMIT changed();
}

void OwnerPrompt::cancel()
{
    if (!m_done)
        finish(false);
}

void OwnerPrompt::finish(bool approved)
{
    // The state is set before the signals, so listeners already see the outcome. Callers rule out
    // a second finish by testing m_done.
    m_done = true;
    m_approved = approved;
    Q_EMIT changed();
    Q_EMIT finished(approved);
}

SystemOwnerCheck::SystemOwnerCheck(OwnerAuthenticator &authenticator, Show show, std::function<Date()> now)
    : m_authenticator(authenticator), m_show(std::move(show)), m_now(std::move(now))
{
}

QCoro::Task<bool> SystemOwnerCheck::confirm(QString reason, QString request)
{
    m_refusal.reset();
    if (!m_authenticator.available())
        co_return true;
    const auto now = [this] { return m_now ? m_now() : Date::now(); };
    const double window = std::chrono::duration<double>(remembered).count();
    if (m_approvedAt) {
        // The window runs from the last password given, since a pass inside it doesn't renew
        // m_approvedAt. An age exactly equal to the window asks again.
        const double since = now().sinceReference - m_approvedAt->sinceReference;
        // A clock set back is no proof of a recent password.
        if (since >= 0 && since < window)
            co_return true;
    }
    // The prompt lives in this coroutine, so the reference given to m_show is valid only until
    // confirm() ends.
    OwnerPrompt prompt(m_authenticator, std::move(reason), std::move(request));
    co_await m_show(prompt);
    // The prompt may have been closed without an answer: that is no approval.
    if (!prompt.done())
        prompt.cancel();
    if (prompt.approved())
        m_approvedAt = now();
    if (prompt.refused())
        m_refusal = OwnerPrompt::refusedText;
    co_return prompt.approved();
}

} // namespace kestrel
