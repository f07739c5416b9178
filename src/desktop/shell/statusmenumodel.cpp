/*
 * Builds the tray menu as a list of items and carries out the one chosen. A change in the
 * services, the peers or the updater flag emits changed(), upon which the menu asks for items()
 * and symbol() again. A chosen button comes back through trigger(), which either runs a command of
 * the services or emits a request signal for a window or the update check. Quit may first wait for
 * an answer from the callback given to setBeforeQuit().
 */
#include "desktop/shell/statusmenumodel.h"

#include "kit/pairing/pairingstore.h"

namespace kestrel {

using Kind = StatusMenuModel::Item::Kind;
using Action = StatusMenuModel::Action;

StatusMenuModel::StatusMenuModel(LocalServices &services, PairingStore &peers, QObject *parent)
    : QObject(parent), m_services(&services), m_peers(peers)
{
    connect(&services, &LocalServices::changed, this, &StatusMenuModel::changed);
    // The device line and the Devices item read the peers; the store tells of every change.
    connect(&peers, &PairingStore::changed, this, &StatusMenuModel::changed);
}

QString StatusMenuModel::menuBarSymbol(LocalServices::OpenCode::Kind kind)
{
    using OpenCodeKind = LocalServices::OpenCode::Kind;
    // Stopped and failed leave the switch for the warning symbol at the end, which also serves as
    // the result for a value outside the listed ones.
    switch (kind) {
    case OpenCodeKind::running:
        return QStringLiteral("iphone.gen3.radiowaves.left.and.right");
    case OpenCodeKind::starting:
        return QStringLiteral("ellipsis.circle");
    case OpenCodeKind::stopped:
    case OpenCodeKind::failed:
        break;
    }
    return QStringLiteral("exclamationmark.circle");
}

void StatusMenuModel::setUpdaterPresent(bool present)
{
    // Setting the same value again emits nothing, so the menu is not rebuilt for it.
    if (present == m_updaterPresent)
        return;
    m_updaterPresent = present;
    Q_EMIT changed();
}

QList<StatusMenuModel::Item> StatusMenuModel::items() const
{
    const LocalServices &services = *m_services;
    // Read once per build, so the device line and the title of the Devices item agree with each
    // other.
    const bool hasPeers = !m_peers.peers().isEmpty();
    QList<Item> items;
    if (services.conflict()) {
        items.append({Kind::text, QStringLiteral("\u26A0\uFE0E Another copy of Kestrel is running \u2014 quit it")});
        // The warning guesses; where the holder is known, the next line says what it is.
        const LocalServices::PortConflict &held = services.portConflict();
        if (!held.holder.isEmpty())
            items.append({Kind::text, QStringLiteral("Port ") + QString::number(held.port) +
                                          QStringLiteral(" is in use by ") + held.holder});
    }
    for (const LocalServices::SettingsNote &note : services.settingsNotes()) {
        // Each line of a note becomes its own item, and only the first carries the sign. Empty
        // lines are dropped before counting: "A", an empty line and "B" give two items, the sign
        // on "A". An empty note adds none.
        const QStringList lines = note.brief.split(u'\n', Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < lines.size(); ++i)
            items.append({Kind::text, (i == 0 ? QStringLiteral("\u26A0\uFE0E ") : QString()) + lines[i]});
    }
    items.append({Kind::text, services.openCode().line});
    // With no phone connected the line depends on the peers: some paired gives "No device
    // connected", none paired gives no line, and the later item offers pairing instead.
    if (const auto phone = services.phoneName())
        items.append({Kind::text, *phone + QStringLiteral(" connected")});
    else if (hasPeers)
        items.append({Kind::text, QStringLiteral("No device connected")});
    const bool pending = services.pendingModelPlans() > 0;
    if (pending)
        items.append({Kind::button, QStringLiteral("Review Model Changes…"), Action::reviewModelChanges});
    // The longer title only while nothing waits for review: reviewing comes first.
    items.append({Kind::button,
                  services.restartNeeded() && !pending ? QStringLiteral("Restart OpenCode to Apply Changes")
                                                       : QStringLiteral("Restart OpenCode"),
                  Action::restartOpenCode});
    items.append({Kind::divider});
    items.append({Kind::button, QStringLiteral("Open Workspace"), Action::openWorkspace});
    items.append({Kind::button, hasPeers ? QStringLiteral("Devices…") : QStringLiteral("Pair a Device…"),
                  Action::openDevices});
    items.append({Kind::button,
                  services.paused() ? QStringLiteral("Resume Remote Access") : QStringLiteral("Pause Remote Access"),
                  Action::togglePause});
    items.append({Kind::divider});
    if (m_updaterPresent)
        items.append({Kind::button, QStringLiteral("Check for Updates…"), Action::checkForUpdates});
    items.append({Kind::button, QStringLiteral("Quit"), Action::quit});
    return items;
}

void StatusMenuModel::trigger(Action action)
{
    if (!m_services)
        return;
    const LocalServices::Commands &commands = m_services->commands;
    // Commands are optional callbacks, so each is tested before its call; choosing an item whose
    // command is unset skips that call.
    switch (action) {
    case Action::none:
        return;
    case Action::reviewModelChanges:
        Q_EMIT openWorkspaceRequested();
        if (commands.requestModelReview)
            commands.requestModelReview();
        return;
    case Action::restartOpenCode:
        if (commands.restartOpenCode)
            commands.restartOpenCode();
        return;
    case Action::openWorkspace:
        Q_EMIT openWorkspaceRequested();
        return;
    case Action::openDevices:
        Q_EMIT openDevicesRequested();
        return;
    case Action::togglePause:
        if (commands.setPaused)
            commands.setPaused(!m_services->paused());
        return;
    case Action::checkForUpdates:
        Q_EMIT checkForUpdatesRequested();
        return;
    case Action::quit:
        if (m_beforeQuit) {
            // The model and the callback are passed as parameters, not captured: a coroutine
            // copies its parameters into its own frame, whereas captures would die with this
            // temporary lambda at the first suspension. The copied callback also outlives a later
            // setBeforeQuit().
            [](QPointer<StatusMenuModel> self, BeforeQuit ask) -> QCoro::Task<> {
                const bool go = co_await ask();
                // The answer can take any time, so the model, its services and the quit command
                // are looked up afresh afterwards. A no, or a model gone meanwhile, ends it
                // without quitting.
                if (self && self->m_services && go && self->m_services->commands.quit)
                    self->m_services->commands.quit();
            }(this, m_beforeQuit);
        } else if (commands.quit) {
            commands.quit();
        }
        return;
    }
}

} // namespace kestrel
