/*
 * Translates the pairing session's phase into what the page draws, and the page's events into
 * calls on the session. A phase change arrives as phaseChanged and leaves as changed(); the view
 * then asks for content(), which runs contentFor() on the phase of that moment. In the other
 * direction shown(), hidden(), approve() and tryAgain() go to the session. It is held by a guarded
 * pointer, so once it is destroyed these calls do nothing.
 */
#include "desktop/shell/pairingphasemodel.h"

namespace kestrel {

PairingPhaseModel::PairingPhaseModel(PairingSession &session, QObject *parent)
    : QObject(parent), m_session(&session)
{
    connect(&session, &PairingSession::phaseChanged, this, &PairingPhaseModel::changed);
}

QString PairingPhaseModel::grouped(const QString &code)
{
    // Length is the only test: "123456" becomes "123 456", while an empty code stays empty and the
    // view then leaves the code label out.
    if (code.size() != 6)
        return code;
    return code.left(3) + u' ' + code.right(3);
}

QString PairingPhaseModel::accessibleCode(const QString &code)
{
    QStringList characters;
    for (QChar c : code)
        characters.append(QString(c));
    return QStringLiteral("Pairing code ") + characters.join(u' ');
}

// The body reaches a rich-text label as it stands, so texts and names are escaped here; an angle
// bracket in a device name would otherwise be read as markup. Headline and waiting stay plain
// because the view escapes them, and doing it twice would show the escape codes.
PairingPhaseModel::Content PairingPhaseModel::contentFor(const PairingSession::Phase &phase)
{
    using Kind = PairingSession::PhaseKind;
    Content c;
    const QString device = QStringLiteral("other device");
    switch (phase.kind) {
    // Idle looks like initializing: the view draws itself before the queued call that starts an
    // attempt has run.
    case Kind::idle:
    case Kind::initializing:
        c.spinner = true;
        c.body = QStringLiteral("Getting ready…");
        c.bodyIsSecondary = true;
        break;
    case Kind::waitingForPeer:
        c.spinner = true;
        c.headline = QStringLiteral("Looking for your %1…").arg(device);
        // A problem that keeps the devices apart says so in place of the hint.
        c.body = !phase.text.isEmpty()
                     ? phase.text.toHtmlEscaped()
                     : QStringLiteral("Open Kestrel on your %1. The devices find each other in the cloud folder "
                                      "(the CloudFolder setting), which a file-sync tool keeps shared between "
                                      "them \u2014 nothing to type.")
                           .arg(device);
        c.bodyIsSecondary = true;
        break;
    case Kind::noICloud:
        c.symbol = QStringLiteral("icloud.slash");
        c.symbolTint = Tint::secondary;
        c.body = phase.text.toHtmlEscaped();
        c.bodyIsSecondary = true;
        break;
    case Kind::peerFound:
        c.code = grouped(phase.sas);
        c.codeAccessibleName = accessibleCode(phase.sas);
        c.body = QStringLiteral("Found <b>%1</b>. Make sure it shows this same code, then approve on both devices.")
                     .arg(phase.name.toHtmlEscaped());
        c.button = Button::approve;
        break;
    case Kind::waitingForPeerApproval:
        c.code = grouped(phase.sas);
        c.codeAccessibleName = accessibleCode(phase.sas);
        c.waiting = QStringLiteral("Waiting for you to approve on %1…").arg(phase.name);
        break;
    case Kind::paired:
        c.symbol = QStringLiteral("checkmark.seal.fill");
        c.symbolTint = Tint::green;
        c.headline = QStringLiteral("Paired with %1").arg(phase.name);
        break;
    case Kind::failed:
        c.symbol = QStringLiteral("exclamationmark.triangle");
        c.symbolTint = Tint::orange;
        c.body = phase.text.toHtmlEscaped();
        c.bodyIsSecondary = true;
        c.button = Button::tryAgain;
        break;
    }
    return c;
}

void PairingPhaseModel::shown()
{
    if (m_session)
        m_session->start();
}

void PairingPhaseModel::hidden()
{
    if (m_session)
        m_session->cancel();
}

void PairingPhaseModel::approve()
{
    if (m_session)
        m_session->approve();
}

void PairingPhaseModel::tryAgain()
{
    if (!m_session)
        return;
    m_session->cancel();
    m_session->start();
}

} // namespace kestrel
