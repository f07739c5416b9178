#pragma once

#include "desktop/state/ownerauthenticator.h"

namespace kestrel {

// The owner's password checked by the system's own authentication stack (PAM), as sudo and
// screen lockers check it: the service "kestrel" where the system configures one, else "login",
// the stack a console sign-in runs. Where neither is configured the system has no way to ask,
// and approvals go ahead unasked. Only a password is asked: a stack that wants a fingerprint
// or a token reads no typed secret and fails.
class PamAuthenticator final : public OwnerAuthenticator {
public:
    // `configFolder` empty: the system's folders (/etc/pam.d, then /usr/lib/pam.d). A test points
    // it at a folder of its own services.
    explicit PamAuthenticator(QString configFolder = {});

    bool available() const override { return !m_service.isEmpty(); }
    QString account() const override { return m_account; }
    QCoro::Task<bool> check(QByteArray secret) override;

    // The service the checks run, empty when none is configured.
    const QString &service() const { return m_service; }

private:
    QString m_folder;
    QString m_service;
    QString m_account;
};

} // namespace kestrel
