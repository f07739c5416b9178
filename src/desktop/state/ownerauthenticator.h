#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kestrel {

// The system's own check that the person at this computer owns the account Kestrel runs as. The
// desktop asks it before an approval; the start-up wiring supplies it (PAM on Linux).
class OwnerAuthenticator {
public:
    virtual ~OwnerAuthenticator() = default;

    // Whether the system can ask here at all. Where it cannot, an approval goes ahead unasked:
    // there is no owner's secret to know.
    virtual bool available() const = 0;
    // The account the secret is checked against, as the prompt names it.
    virtual QString account() const = 0;
    // Checks a secret off the main thread. It takes the secret and wipes it when done; the caller
    // keeps no copy.
    virtual QCoro::Task<bool> check(QByteArray secret) = 0;
};

// Overwrites a secret's bytes where they lie, then empties it: a freed buffer keeps its bytes
// until something reuses the memory.
void wipeSecret(QByteArray &secret);
void wipeSecret(QString &secret);

} // namespace kestrel
