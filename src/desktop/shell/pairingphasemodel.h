#pragma once

#include "kit/pairing/pairingsession.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace kestrel {

// The pairing page's content for the pairing session's current phase. It holds no state:
// everything comes from the phase, and every button calls the session.
class PairingPhaseModel : public QObject {
    Q_OBJECT
public:
    enum class Tint { none, secondary, green, orange };
    enum class Button { none, approve, tryAgain };

    // What one phase shows, top to bottom; empty fields are left out.
    struct Content {
        bool spinner = false;
        QString symbol; // a large symbol above the text
        Tint symbolTint = Tint::none;
        QString code;   // grouped for reading
        QString codeAccessibleName;
        QString headline;
        QString body;     // rich text: the name of the other device may be bold
        bool bodyIsSecondary = false;
        QString waiting;  // beside a small spinner
        Button button = Button::none;
        bool operator==(const Content &) const = default;
    };

    explicit PairingPhaseModel(PairingSession &session, QObject *parent = nullptr);

    Content content() const { return contentFor(m_session ? m_session->phase() : PairingSession::Phase{}); }
    static Content contentFor(const PairingSession::Phase &phase);

    // Six characters read as two groups of three; any other text is left as it is.
    static QString grouped(const QString &code);
    // "Pairing code 1 2 3 4 5 6": a screen reader reads the digits one by one.
    static QString accessibleCode(const QString &code);

    // The page came on screen: an attempt starts unless one runs.
    void shown();
    // The page went away: an unfinished attempt ends.
    void hidden();
    void approve();
    // The attempt that failed keeps its handle until cancelled, so cancel first.
    void tryAgain();

Q_SIGNALS:
    void changed();

private:
    QPointer<PairingSession> m_session;
};

} // namespace kestrel
