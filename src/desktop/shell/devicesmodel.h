#pragma once

#include "desktop/state/localservices.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/pairing/pairingsession.h"

#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimeZone>

#include <optional>

namespace kestrel {

class PairingStore;

// The Devices window: the list of paired devices, or the pairing page. It drives the window's one
// pairing session and follows the peer store, which tells it of every change.
class DevicesModel : public QObject {
    Q_OBJECT
public:
    enum class Page { list, pairing };

    struct Row {
        QString id;
        QString name;
        QString symbol;
        bool connectedNow = false;
        QString detail; // "Connected now", or when it was paired
        bool operator==(const Row &) const = default;
    };

    // The session revokes peers and pairs new ones; it outlives the model.
    DevicesModel(PairingStore &store, LocalServices &services, PairingSession &session, QObject *parent = nullptr);

    // How pairing dates read; the system's by default.
    void setLocale(QLocale locale, QTimeZone zone)
    {
        m_locale = std::move(locale);
        m_zone = std::move(zone);
    }

    Page page() const;
    // Only while there is a list to go back to.
    bool showsBackToDevices() const { return page() == Page::pairing && listReachable(); }
    QList<Row> rows() const;
    const QList<PairedPeer> &peers() const { return m_peers; }
    PairingSession &session() const { return *m_session; }
    LocalServices *services() const { return m_services; }

    // "Pair Another Device…", or "Pair a Device…" on a list left empty by a revocation.
    QString pairButtonTitle() const;
    void pairAnother();
    // "Back to Devices"
    void backToDevices();

    // The confirmation: asked for one peer at a time, gone once answered or dismissed.
    void askToRevoke(const QString &peerId);
    const std::optional<PairedPeer> &revoking() const { return m_revoking; }
    QString revokeTitle() const;
    void confirmRevoke();
    void dismissRevoke();

    static constexpr QLatin1StringView revokeExplanation{
        "Revoking removes this Mac's trust in that device. It can no longer connect, see your projects, or approve "
        "anything."};
    static constexpr QLatin1StringView revokeMessage{"You'll need to pair again from both devices to reconnect."};
    static constexpr QLatin1StringView noDevicesText{"No devices are paired with this Mac."};

Q_SIGNALS:
    void changed();

private:
    void reload();
    bool listReachable() const { return !m_peers.isEmpty() || m_keepList; }
    QString pairedWhen(const PairedPeer &peer) const;

    PairingStore &m_store;
    QPointer<LocalServices> m_services;
    QPointer<PairingSession> m_session;
    QLocale m_locale;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    QList<PairedPeer> m_peers;
    std::optional<PairedPeer> m_revoking;
    bool m_addingDevice = false;
    // Set by a revocation in this window: the list stays, empty or not, until the user asks
    // to pair, so revoking the last device never starts an attempt the user did not ask for.
    bool m_keepList = false;
};

} // namespace kestrel
