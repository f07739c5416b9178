// Renders each window and state of the desktop shell into PNGs, in a light and a dark palette,
// from fixture data: `desktop_screenshots OUTPUT_FOLDER`. Run under a display (scripts/
// screenshots.sh uses Xvfb). Exits non-zero when a window fails to render.
#include "desktop/shell/devicesmodel.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/localservices.h"
#include "desktop/shell/statusmenu.h"
#include "desktop/shell/statusmenumodel.h"
#include "desktop/shell/workspacecommands.h"
#include "desktop/shell/activationpolicy.h"
#include "desktop/workspace/workspacewindow.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace kestrel;

namespace {

// An attempt that stays in the phase it is given.
class FixedPairing final : public PairingAttempt {
public:
    explicit FixedPairing(PairingPhase phase) : m_phase(std::move(phase)) {}
    PairingPhase phase() const override { return m_phase; }
    void start() override {}
    void cancel() override {}
    void approve() override {}
    void revoke(const PairedPeer &) override {}

private:
    PairingPhase m_phase;
};

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2B, 0x2A, 0x28), base(0x1F, 0x1E, 0x1D), text(0xF0, 0xEE, 0xE8);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3A, 0x39, 0x36));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0xE0, 0x8A, 0x63));
    p.setColor(QPalette::HighlightedText, QColor(0x14, 0x14, 0x13));
    p.setColor(QPalette::PlaceholderText, QColor(0xB0, 0xAE, 0xA5));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, QColor(0xE0, 0x8A, 0x63));
    p.setColor(QPalette::Mid, QColor(0x45, 0x44, 0x40));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xB0, 0xAE, 0xA5));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xB0, 0xAE, 0xA5));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x87, 0x86, 0x7F));
    return p;
}

QPalette lightPalette()
{
    QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    p.setColor(QPalette::Highlight, QColor(0xD9, 0x77, 0x57));
    p.setColor(QPalette::PlaceholderText, QColor(0x5E, 0x5D, 0x59));
    p.setColor(QPalette::Link, QColor(0xC0, 0x5F, 0x3F));
    return p;
}

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

class Shooter {
public:
    explicit Shooter(QString folder) : m_folder(std::move(folder)) {}

    void save(QWidget &widget, const QString &name)
    {
        settle();
        const QPixmap picture = widget.grab();
        const QString path = m_folder + u'/' + name + QStringLiteral(".png");
        if (picture.isNull() || !picture.save(path)) {
            std::fprintf(stderr, "could not render %s\n", qPrintable(name));
            m_failed = true;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }
    bool failed() const { return m_failed; }

private:
    QString m_folder;
    bool m_failed = false;
};

struct Fixture {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
    PairingStore store{settings, identity};
    LocalServices services;

    void peers(bool any)
    {
        store.clear();
        if (!any)
            return;
        // Paired dates are fixed, so pictures do not change from one run to the next.
        store.add({QStringLiteral("phone-1"), QStringLiteral("Ada's iPhone"), DeviceRole::phone, QByteArray(32, 'a'),
                   Date{787000000.0}, false});
        store.add({QStringLiteral("mac-1"), QStringLiteral("Studio Mac mini"), DeviceRole::mac, QByteArray(32, 'b'),
                   Date{786500000.0}, false});
    }
};

void shootMenus(Fixture &f, Shooter &shooter, const QString &suffix)
{
    using Kind = LocalServices::OpenCode::Kind;
    struct State {
        const char *name;
        std::function<void()> apply;
    };
    const State states[] = {
        {"status-menu-running",
         [&] {
             f.peers(true);
             f.services.setOpenCode({Kind::running, QStringLiteral("OpenCode 1.19.5 · port 41327")});
             f.services.setClients({{QStringLiteral("Ada's iPhone"), false}});
             f.services.setConflict(false);
             f.services.setPendingModelPlans(0);
             f.services.setRestartNeeded(false);
         }},
        {"status-menu-conflict",
         [&] {
             f.peers(false);
             f.services.setOpenCode({Kind::failed, QStringLiteral("OpenCode isn't installed. Install it with: brew install opencode")});
             f.services.setClients({});
             f.services.setConflict(true);
         }},
        {"status-menu-changes",
         [&] {
             f.peers(true);
             f.services.setOpenCode({Kind::starting, QStringLiteral("Starting OpenCode…")});
             f.services.setConflict(false);
             f.services.setPaused(true);
             f.services.setPendingModelPlans(2);
             f.services.setRestartNeeded(true);
         }},
    };
    for (const State &state : states) {
        state.apply();
        StatusMenuModel model(f.services, f.store);
        QMenu menu;
        StatusMenu::fill(menu, model);
        menu.popup(QPoint(40, 40));
        shooter.save(menu, QLatin1StringView(state.name) + suffix);
        menu.hide();
    }
    f.services.setPaused(false);
    f.services.setPendingModelPlans(0);
    f.services.setRestartNeeded(false);
}

void shootDevices(Fixture &f, Shooter &shooter, const QString &suffix)
{
    struct State {
        const char *name;
        bool peers;
        PairingPhase phase;
        bool addingDevice;
    };
    const State states[] = {
        {"devices-looking", false, PairingPhase::of(PairingPhase::Kind::waitingForPeer), false},
        {"devices-code", false, PairingPhase::found(QStringLiteral("Ada's iPhone"), QStringLiteral("042917")), false},
        {"devices-waiting", false,
         PairingPhase::awaitingPeer(QStringLiteral("Ada's iPhone"), QStringLiteral("042917")), false},
        {"devices-paired-list", true, PairingPhase::idle(), false},
        {"devices-pair-another", true, PairingPhase::failed(QStringLiteral("The network connection was lost.")), true},
        {"devices-no-icloud", false,
         PairingPhase::noICloud(QStringLiteral("Sign into iCloud on this device — pairing uses your iCloud account to "
                                               "find your other device, and only ever shares public keys.")),
         false},
    };
    f.services.setClients({{QStringLiteral("Ada's iPhone"), false}, {QStringLiteral("This Mac"), true}});
    for (const State &state : states) {
        f.peers(state.peers);
        DevicesModel model(f.store, f.services, new FixedPairing(state.phase));
        model.setLocale(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc());
        if (state.addingDevice)
            model.pairAnother();
        DevicesWindow window(model);
        window.resize(window.sizeHint().expandedTo(QSize(460, 340)));
        window.show();
        shooter.save(window, QLatin1StringView(state.name) + suffix);
        if (state.peers && !state.addingDevice) {
            model.askToRevoke(QStringLiteral("mac-1"));
            settle();
            if (QMessageBox *confirmation = window.confirmation())
                shooter.save(*confirmation, QStringLiteral("devices-revoke") + suffix);
            model.dismissRevoke();
        }
    }
}

void shootWorkspace(Shooter &shooter, const QString &suffix)
{
    WorkspaceBus bus;
    ActivationPolicy policy;
    WorkspaceWindow window(bus, policy, {});
    window.show();
    shooter.save(window, QStringLiteral("workspace-placeholder") + suffix);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    QApplication::setStyle(QStringLiteral("Fusion"));
    Shooter shooter(folder);
    Fixture fixture;
    const std::pair<QPalette, QString> looks[] = {{lightPalette(), QStringLiteral("-light")},
                                                  {darkPalette(), QStringLiteral("-dark")}};
    for (const auto &[palette, suffix] : looks) {
        QApplication::setPalette(palette);
        shootMenus(fixture, shooter, suffix);
        shootDevices(fixture, shooter, suffix);
        shootWorkspace(shooter, suffix);
    }
    return shooter.failed() ? 1 : 0;
}
