// Renders each window and state of the desktop shell into PNGs, in a light and a dark palette,
// from fixture data: `desktop_screenshots OUTPUT_FOLDER [LOG_FILE]`. Run under a display
// (scripts/screenshots.sh uses Xvfb). Exits non-zero when a window fails to render. With a log
// file, what Qt, the web engine and GStreamer say goes there, and the terminal gets only this
// program's failures and its last line: how many pictures were written, and where.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/composermenus.h"
#include "desktop/conversation/composerwidget.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/ownerpromptdialog.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/files/changespane.h"
#include "desktop/files/codeview.h"
#include "desktop/files/filespane.h"
#include "desktop/files/fileviewer.h"
#include "desktop/files/mediafileview.h"
#include "desktop/files/videopicture.h"
#include "desktop/files/pdffileview.h"
#include "desktop/files/webfileview.h"
#include "desktop/files/inspectorpane.h"
#include "desktop/files/markdownpage.h"
#include "desktop/files/splitdiffview.h"
#include "desktop/pages/mcpservereditor.h"
#include "desktop/pages/mcpserverspage.h"
#include "desktop/pages/modelsourcespage.h"
#include "desktop/pages/settingspage.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/engines/previewengines.h"
#include "desktop/shell/devicesmodel.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/statusmenu.h"
#include "desktop/shell/statusmenumodel.h"
#include "desktop/state/activationpolicy.h"
#include "desktop/state/agentstores.h"
#include "desktop/state/localservices.h"
#include "desktop/state/mcpstore.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/state/workspacestate.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"
#include "desktop/style/motion.h"
#include "desktop/workspace/paletteviews.h"
#include "desktop/workspace/sessionconversationview.h"
#include "desktop/workspace/sessionpane.h"
#include "desktop/workspace/sidebarview.h"
#include "desktop/workspace/workspacewindow.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingfixture.h"
#include "kit/pairing/pairingstore.h"
#include "kit/wire/linktext.h"
#include "support/conversationfixture.h"
#include "support/fakemodelsources.h"
#include "support/scriptedlinks.h"
#include "support/scriptedlinks.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QWheelEvent>
#include <QTest>
#include <QTimeEdit>

#include <QApplication>
#include <QScreen>
#include <cmath>
#include <QWebEngineView>
#include <QTcpSocket>
#include <QTcpServer>
#include <QPdfWriter>
#include <QDeadlineTimer>
#include <QDataStream>
#include <QBuffer>
#include <QPainter>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QScrollBar>
#include <QPlainTextDocumentLayout>
#include <QTextDocument>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

using namespace kestrel;

namespace {

// This program's own failures: on the terminal, even once standard error goes to the log, and in
// the log as well, so that it reads whole.
FILE *s_terminal = nullptr;

// Writes each message to standard error and, once sendMessagesTo has set s_terminal, to the
// terminal too. Before that s_terminal is null and standard error still leads where it did at the
// start, so a message appears once there. Both streams are flushed at once, so that lines keep
// their place among what other processes write to the same log. It only reports: a caller that
// wants a non-zero exit must also mark the Shooter as failed.
void complain(const QString &text)
{
    const QByteArray line = text.toLocal8Bit() + '\n';
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    if (s_terminal) {
        std::fputs(line.constData(), s_terminal);
        std::fflush(s_terminal);
    }
}

// Standard error, which Qt, the web engine's processes and GStreamer all write to, into `path`;
// the terminal stays for `complain`. False when the log cannot be opened.
bool sendMessagesTo(const QString &path)
{
    // O_TRUNC starts the log anew on each run. O_CLOEXEC belongs to this descriptor alone: the
    // copy that dup2 makes on standard error does not carry it, so child processes still inherit
    // the log as their standard error.
    const int log = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Leaves before anything has been redirected, so main can still tell the terminal that the log
    // could not be opened.
    if (log < 0)
        return false;
    // The terminal is copied before dup2 replaces it, because afterwards no descriptor kept here
    // would lead to it. The 3 asks for the lowest free number from 3 up, clear of the three
    // standard streams, and the close-on-exec form keeps child processes from holding the terminal
    // open through it.
    const int terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // When the copy or the stream cannot be made, s_terminal stays null and complain writes to the
    // log alone; the redirection goes ahead all the same. The stream is kept open until the
    // program ends.
    s_terminal = terminal >= 0 ? ::fdopen(terminal, "w") : nullptr;
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    // Standard error now leads to the log for plain descriptor writes as well as for stdio, since
    // it is the descriptor and not the FILE that was replaced.
    return true;
}

// Builds the dark look role by role on a default palette, with no style or desktop setting asked
// for the roles set here. A colour set without a group goes to the active, inactive and disabled
// groups alike.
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
    // The disabled colours must come after the general ones: setting WindowText, Text or
    // ButtonText without a group would write over them again.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xB0, 0xAE, 0xA5));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xB0, 0xAE, 0xA5));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x87, 0x86, 0x7F));
    return p;
}

// Takes the Fusion style's standard palette, the same style main sets for the application, and
// replaces three roles in every group. The other roles stay as Fusion has them, unlike
// darkPalette, which names its main roles itself.
QPalette lightPalette()
{
    QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    p.setColor(QPalette::Highlight, QColor(0xD9, 0x77, 0x57));
    p.setColor(QPalette::PlaceholderText, QColor(0x5E, 0x5D, 0x59));
    p.setColor(QPalette::Link, QColor(0xC0, 0x5F, 0x3F));
    return p;
}

// Lets queued work run before a picture or the next step. One round ends when no event is left or
// after 50 ms, and handling an event often posts another, hence five rounds, about a quarter of a
// second at most. It does not wait for a timer that falls due later: code that depends on one uses
// QTest::qWait or a deadline.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Whether every pixel of the picture has the same colour, as an undrawn surface has.
bool isOneColour(const QImage &image)
{
    // A null picture counts as blank, so saveFromScreen looks again after a grab that gave
    // nothing, and the pixel at (0, 0) is never asked of an empty image.
    if (image.isNull())
        return true;
    const QRgb first = image.pixel(0, 0);
    // Looks at every fourth pixel in each direction and compares it with the top left one. A 520
    // by 420 window costs at most 130 × 105 = 13,650 looks instead of 218,400, and the first
    // difference ends the search. A detail thinner than four pixels can fall between the samples.
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (image.pixel(x, y) != first)
                return false;
        }
    }
    return true;
}

// Writes the pictures and keeps the run's tally. One failure does not stop the run: it sets
// m_failed, which nothing clears, and main turns it into the exit status after the remaining
// pictures have been tried.
class Shooter {
public:
    // The folder has to exist by the first picture, as neither way of saving creates it; main
    // makes it beforehand.
    explicit Shooter(QString folder) : m_folder(std::move(folder)) {}

    // Pictures a widget by having it paint itself, so a window lying over it does not matter. What
    // another process or the compositor draws is not seen this way; saveFromScreen is for that.
    // The name must already carry the look's suffix, or the dark round would write over the light
    // one's files.
    void save(QWidget &widget, const QString &name)
    {
        settle();
        const QPixmap picture = widget.grab();
        const QString path = m_folder + u'/' + name + QStringLiteral(".png");
        // Saving also fails when the folder is missing or cannot be written to, so this one check
        // covers both a widget that gave no picture and a file that could not be made.
        if (picture.isNull() || !picture.save(path)) {
            complain(QStringLiteral("could not render ") + name);
            m_failed = true;
            return;
        }
        wrote(path);
    }
    // `mustShow`: a picture still of one colour when the wait is over is a failure.
    void saveFromScreen(QWidget &widget, const QString &name, bool mustShow = false)
    {
        settle();
        // The place is read once, before the wait, so the window must not move while the loop
        // runs. It is a global position used as an offset into the screen, and the two agree when
        // the screen starts at (0, 0). Whatever covers the window there ends up in the picture.
        const QPoint at = widget.mapToGlobal(QPoint(0, 0));
        // A new window's first frame from the web engine's compositor comes some time after
        // the page has loaded: until the picture is more than one colour, look again.
        QPixmap picture;
        // Ten seconds is the limit and not the usual wait: the loop takes at least one picture and
        // stops at the first that holds a second colour.
        QDeadlineTimer deadline(10000);
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
            picture = widget.screen()->grabWindow(0, at.x(), at.y(), widget.width(), widget.height());
        } while (!deadline.hasExpired() && isOneColour(picture.toImage()));
        // A blank picture is reported but still saved below, so the file shows what the screen
        // held. Without mustShow it passes as an ordinary picture, and nothing is said.
        if (mustShow && isOneColour(picture.toImage())) {
            complain(name + QStringLiteral(" stayed blank"));
            m_failed = true;
        }
        const QString path = m_folder + u'/' + name + QStringLiteral(".png");
        if (picture.isNull() || !picture.save(path)) {
            complain(QStringLiteral("could not render ") + name);
            m_failed = true;
            return;
        }
        wrote(path);
    }
    bool failed() const { return m_failed; }
    // For checks that callers make themselves, such as a window that moved or a request that
    // reached the server, where a picture was saved and yet the run must not count as good.
    void fail() { m_failed = true; }
    int written() const { return m_written; }

private:
    // Reached after a file has been saved, so m_written counts files and not attempts. The line
    // goes to standard error, which means to the log when there is one; the terminal then gets the
    // total that main prints.
    void wrote(const QString &path)
    {
        ++m_written;
        std::fprintf(stderr, "wrote %s\n", qPrintable(path));
    }

    QString m_folder;
    bool m_failed = false;
    int m_written = 0;
};

// Fixed pairing dates, so the list reads the same from one run to the next.
void addPeers(PairingStore &store)
{
    // The dates are in seconds: the two pairings lie 500,000 seconds apart, a little under six
    // days. The ids matter as well, since shootDevices revokes "phone-1" and "mac-1" by name and
    // shootKeyboardRings looks up the Revoke button of "mac-1".
    store.add({QStringLiteral("phone-1"), QStringLiteral("Ada's iPhone"), DeviceRole::phone, QByteArray(32, 'a'),
               Date{787000000.0}, false});
    store.add({QStringLiteral("mac-1"), QStringLiteral("Studio Mac mini"), DeviceRole::mac, QByteArray(32, 'b'),
               Date{786500000.0}, false});
}

// This Mac and another device over a folder database, with a clock moved by hand.
struct Fixture {
    // Declared first and so destroyed last: both devices below are made by this world, and the
    // sessions in these pictures use its database, timers and clock.
    test::PairingWorld world;
    std::unique_ptr<test::PairingDevice> mac = world.device(QStringLiteral("Studio"));
    std::unique_ptr<test::PairingDevice> other = world.device(QStringLiteral("Ada's iPhone"));
    // A short name for the store inside mac. It stays valid as long as mac holds the device it was
    // made with, so mac must not be reset or replaced.
    PairingStore &store = mac->store;
    LocalServices services;

    // Clears before adding, so a state can call it whatever the state before it left: peers(true)
    // twice still gives two devices, and peers(false) gives none.
    void peers(bool any)
    {
        store.clear();
        if (any)
            addPeers(store);
    }
    // Moves the world's timers six seconds ahead in one step. Nothing waits in real time, and a
    // pairing session makes no progress on its timers unless this is called.
    void polls() { world.timers.advance(std::chrono::seconds(6)); }
};

// Pictures the status menu in four states that follow one another on the same Fixture. What a
// state does not set carries over from the one before: "conflict" sets no pending model plans and
// relies on the zero from "running", and "settings" shows no clients because "conflict" emptied
// them. Moving or removing an entry can therefore change the pictures after it.
void shootMenus(Fixture &f, Shooter &shooter, const QString &suffix)
{
    using Kind = LocalServices::OpenCode::Kind;
    // The name is the start of the file name; apply changes the shared Fixture, which the lambdas
    // hold by reference.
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
             f.services.setOpenCode({Kind::failed, QStringLiteral("OpenCode isn't installed. Install it with: npm install -g opencode-ai")});
             f.services.setClients({});
             f.services.setConflict(true);
         }},
        {"status-menu-settings",
         [&] {
             f.peers(false);
             f.services.setOpenCode({Kind::running, QStringLiteral("OpenCode 1.19.5 · port 41327")});
             f.services.setConflict(false);
             f.services.setSettingsNotes(
                 {{QStringLiteral("settings.ini could not be read whole: …"),
                   QStringLiteral("settings.ini was damaged (line 5): reset the paired devices\n"
                                  "Its old text is kept as settings.ini.corrupt-20260101-101500")}});
         }},
        {"status-menu-changes",
         [&] {
             f.peers(true);
             f.services.setOpenCode({Kind::starting, QStringLiteral("Starting OpenCode…")});
             f.services.setConflict(false);
             // Takes away the note of the state before, which would otherwise show in this picture
             // too.
             f.services.setSettingsNotes({});
             f.services.setPaused(true);
             f.services.setPendingModelPlans(2);
             f.services.setRestartNeeded(true);
         }},
    };
    for (const State &state : states) {
        state.apply();
        // Model and menu are made after the state has been applied and go at the end of the round,
        // so each picture is of a menu filled from scratch and does not depend on an open menu
        // following changes.
        StatusMenuModel model(f.services, f.store);
        QMenu menu;
        StatusMenu::fill(menu, model);
        // popup returns at once, where exec would block here until the menu was closed, so the
        // menu can be pictured while it is open.
        menu.popup(QPoint(40, 40));
        shooter.save(menu, QLatin1StringView(state.name) + suffix);
        menu.hide();
    }
    // Puts back what the last state switched on. No state sets paused to false, so without this
    // line the Fixture would stay paused for whoever used it next.
    f.services.setPaused(false);
    f.services.setPendingModelPlans(0);
    f.services.setRestartNeeded(false);
}

// Takes one picture for each step of pairing, with a window and a pairing session of its own, and
// three more for the list: the question before a revoke and the list once it is empty. The steps
// differ in the devices already stored, in the database behind the session and in how far the
// other device has come.
void shootDevices(Shooter &shooter, const QString &suffix)
{
    enum class Step { looking, code, waiting, list, failed, noAccount };
    const std::pair<Step, const char *> steps[] = {
        {Step::looking, "devices-looking"}, {Step::code, "devices-code"},     {Step::waiting, "devices-waiting"},
        {Step::list, "devices-paired-list"}, {Step::failed, "devices-pair-another"}, {Step::noAccount, "devices-no-icloud"},
    };
    for (const auto &[step, name] : steps) {
        // A new world for each step: a code exchanged or a device revoked in one of them would
        // otherwise show in the next.
        Fixture f;
        f.services.setClients({{QStringLiteral("Ada's iPhone"), false}, {QStringLiteral("This Mac"), true}});
        if (step == Step::list || step == Step::failed)
            addPeers(f.store);
        // The database the Mac's attempt writes to: broken for the failure, signed out for the
        // missing account.
        QFile blocker(f.world.dir.filePath(QStringLiteral("not-a-folder")));
        // Filled in for the two steps that need a database of their own; the others use the
        // world's. Declared before the session, so it is destroyed after it.
        std::optional<FolderCloudDatabase> database;
        if (step == Step::failed) {
            // Opening for writing creates the file. The database is then given that file's path as
            // its folder, and no folder can be made where a file already stands.
            blocker.open(QIODevice::WriteOnly);
            blocker.close();
            database.emplace(blocker.fileName(), FolderCloudDatabase::Options{&f.mac->settings, f.mac->id});
        } else if (step == Step::noAccount) {
            // The account status is written into the same settings that the database receives
            // through its options, and before the database exists.
            f.mac->settings.setString(QString(FolderCloudDatabase::accountStatusKey), QStringLiteral("noAccount"));
            database.emplace(f.world.cloud.folder(), FolderCloudDatabase::Options{&f.mac->settings, f.mac->id});
        }
        // The timers and the clock are the world's, so the session stands still between calls and
        // each step is pictured at a known point instead of wherever real time had brought it.
        PairingSession session(PairingCloud(database ? *database : f.world.cloud, f.mac->id), f.store, f.world.timers,
                               f.world.clock(), test::PairingDevice::options(QStringLiteral("Studio")));
        DevicesModel model(f.store, f.services, session);
        // With a fixed locale and time zone the pairing dates read the same on any machine.
        model.setLocale(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc());
        // Two devices are already paired in this step, so the attempt is asked for by hand; it
        // then runs against the database whose folder is a file.
        if (step == Step::failed)
            model.pairAnother();
        DevicesWindow window(model);
        // Takes the larger of the hint and 460 by 340 in each direction: a hint of 400 by 500
        // gives a window of 460 by 500.
        window.resize(window.sizeHint().expandedTo(QSize(460, 340)));
        window.show();
        settle();
        // The other device starts its own session and the timers move on, so that the two can find
        // each other. "looking" skips this, which leaves the Mac with nobody to answer it.
        if (step == Step::code || step == Step::waiting) {
            f.other->session.start();
            f.polls();
        }
        // Approves on this side alone. The other device's session is never approved here, so the
        // window is left waiting for it.
        if (step == Step::waiting)
            session.approve();
        shooter.save(window, QLatin1StringView(name) + suffix);
        if (step == Step::list) {
            model.askToRevoke(QStringLiteral("mac-1"));
            settle();
            if (QMessageBox *confirmation = window.confirmation())
                shooter.save(*confirmation, QStringLiteral("devices-revoke") + suffix);
            // Calls the revoke off, so "mac-1" is still in the list when the loop below revokes
            // both devices.
            model.dismissRevoke();
            // Every device revoked: the list stays, empty, until the user pairs again.
            for (const char *id : {"phone-1", "mac-1"}) {
                // A question still open from the round before is closed, and its closing handled,
                // before the next one is asked; after the loop the same is done for the last, so
                // no dialog is left over the empty list.
                if (QMessageBox *confirmation = window.confirmation())
                    confirmation->close();
                settle();
                model.askToRevoke(QString::fromLatin1(id));
                model.confirmRevoke();
            }
            if (QMessageBox *confirmation = window.confirmation())
                confirmation->close();
            settle();
            shooter.save(window, QStringLiteral("devices-none-left") + suffix);
        }
    }
}

// A Mac with a few projects and sessions, its models, agents and commands, answered at once.
struct FixtureMac {
    // Scripts what the Mac answers to each kind of request before anything asks. The answer for
    // "sessions" is a function that holds this object's address, so a FixtureMac must stay where
    // it was made and not be copied or moved.
    FixtureMac()
    {
        // Counts back from 787000000, the same moment shootWorkspace uses as now, so the ages in
        // the sidebar do not change from run to run: at(5) is 300 seconds earlier, 786999700.
        const auto at = [](int minutesAgo) { return Date{787000000.0 - minutesAgo * 60.0}; };
        Project chats{QStringLiteral("chats"), QStringLiteral("/home/ada/.local/share/Kestrel/Chats"),
                      QStringLiteral("Chats")};
        chats.scratch = true;
        Project kestrel{QStringLiteral("kestrel"), QStringLiteral("/home/ada/src/kestrel")};
        Project site{QStringLiteral("site"), QStringLiteral("/home/ada/src/ada-site")};
        Project fresh{QStringLiteral("notes"), QStringLiteral("/home/ada/notes")};
        // The one project with no session under it: the sessions below belong to kestrel, ada-site
        // and Chats.
        fresh.known = false;
        fresh.added = true;
        projects = {chats, kestrel, site, fresh};
        const char *titles[] = {"Fix the flaky reconnect test", "Sidebar search keeps spaces", "Explain the pairing handshake",
                                "Add a bench for the sidebar", "Rename the wire kinds", "Trim titles before rename",
                                "Why does the build need ccache?", "Draft release notes", "Port the tray menu",
                                "Speed up the event hub", "Check the Avahi fallback", "Review the scheduler retries",
                                "Bump OpenCode"};
        // The 13 has to match the number of titles. Ages go from 5 minutes for the first to 5 + 12
        // × 70 = 845 for the last, so the newest comes first. shootWorkspace selects sessions[0]
        // and sessions[1], which are the first two titles here.
        for (int i = 0; i < 13; ++i)
            sessions.append(Session{QStringLiteral("ses_k%1").arg(i), QString::fromUtf8(titles[i]), kestrel.worktree, at(5 + i * 70)});
        sessions.append(Session{QStringLiteral("ses_s1"), QStringLiteral("New landing page copy"), site.worktree, at(3000)});
        sessions.append(Session{QStringLiteral("ses_s2"), QStringLiteral("Dark mode for the blog"), site.worktree, at(4000)});
        sessions.append(Session{QStringLiteral("ses_c1"), QStringLiteral("Plan a weekend in Lisbon"), chats.worktree, at(600)});
        // Worked out anew for each request, so a search gets a filtered list. The scene that types
        // "the" finds ten of the sixteen: nine in kestrel, such as "Port the tray menu", and "Dark
        // mode for the blog".
        links.on(QStringLiteral("sessions"), test::ScriptedLinks::Answer([this](const Wire::Request &request) {
                     Wire::Event event(Wire::EventKind::sessions);
                     QList<Session> found;
                     // A missing search, an empty one and one of spaces alone all end up empty
                     // here and so match every session. Titles are lowered in the same way below,
                     // which makes the match ignore case.
                     const QString search = request.search.value_or(QString()).trimmed().toLower();
                     for (const Session &s : sessions) {
                         if (search.isEmpty() || s.title->toLower().contains(search))
                             found.append(s);
                     }
                     event.sessions = found;
                     return test::ScriptedLinks::Script{{{event}, {Wire::Event(Wire::EventKind::done)}}};
                 }));
        Wire::Event listed(Wire::EventKind::projects);
        listed.projects = projects;
        links.on(QStringLiteral("projects"), QList<Wire::Event>{listed, Wire::Event(Wire::EventKind::done)});
        Wire::Event commands(Wire::EventKind::commands);
        // Three of the four names begin with "re", which is what the slash scene types; "init"
        // does not.
        commands.commands = QList<AgentCommand>{
            AgentCommand{QStringLiteral("init"), QStringLiteral("Create or update AGENTS.md")},
            AgentCommand{QStringLiteral("review"), QStringLiteral("Review the working changes"), QStringLiteral("command"),
                         QStringList{QStringLiteral("$1")}},
            AgentCommand{QStringLiteral("release-notes"), QStringLiteral("Draft release notes from the log"),
                         QStringLiteral("mcp")},
            AgentCommand{QStringLiteral("refactor"), QStringLiteral("Plan a refactor in a subagent"), {}, {}, true},
        };
        links.on(QStringLiteral("commands"), QList<Wire::Event>{commands, Wire::Event(Wire::EventKind::done)});
        // Models and agents end with nothing listed: the request is answered and closed, so no
        // spinner stays on in these pictures for want of an answer.
        links.on(QStringLiteral("models"), QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        links.on(QStringLiteral("agents"), QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    }

    QList<Project> projects;
    QList<Session> sessions;
    // Declared last and so destroyed first, before the sessions that its scripted answer reads.
    test::ScriptedLinks links;
};

// Makes each scene from nothing: a new Fixture, a new scripted Mac and a new window. The answers
// are scripted before the window exists, the window is shown and settled, and only then is the
// scene brought about through the window's own state, models and fields. One picture ends each
// round.
void shootWorkspace(Shooter &shooter, const QString &suffix)
{
    enum class Scene { empty, groups, search, macs, unreachable, palette, slash, conversation, subagent, cards };
    const std::pair<Scene, const char *> scenes[] = {
        {Scene::empty, "workspace-empty"},
        {Scene::groups, "workspace-sidebar"},  {Scene::search, "workspace-search"},
        {Scene::macs, "workspace-mac-picker"}, {Scene::unreachable, "workspace-mac-unreachable"},
        {Scene::palette, "workspace-command-k"},
        {Scene::slash, "workspace-slash-palette"}, {Scene::conversation, "workspace-conversation"},
        {Scene::subagent, "workspace-subagent"}, {Scene::cards, "workspace-both-cards"},
    };
    for (const auto &[scene, name] : scenes) {
        Fixture f;
        FixtureMac mac;
        // The same moment FixtureMac counts its sessions back from; with the real time here each
        // age would differ from run to run.
        const Date now{787000000.0};
        // The false chooses a waiting permission over a waiting question. The cards scene relies
        // on this and pushes the question itself.
        test::scriptConversation(mac.links, test::fixtureRows(), false, now);
        mac.links.on(QStringLiteral("mcp"), QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
        // The working tree the conversation's changes card speaks of, for the inspector.
        Wire::Event changes(Wire::EventKind::changes);
        changes.changes = WorkingChanges{QStringLiteral("main"), QStringLiteral("main"),
                                         {FileDiff{QStringLiteral("tests/fuzz/CMakeLists.txt"), {}, 12, 3, {}},
                                          FileDiff{QStringLiteral(".ci/run"), {}, 1, {}, {}},
                                          FileDiff{QStringLiteral("scripts/old-fuzz.sh"), {}, {}, 40, QStringLiteral("deleted")}},
                                         QStringLiteral("git")};
        mac.links.on(QStringLiteral("changes"), QList<Wire::Event>{changes, Wire::Event::done()});
        // Replaces the fixture's sessions and projects with a failure. This has to happen before
        // the window is made, as the window asks for them.
        if (scene == Scene::unreachable) {
            addPeers(f.store);
            // The Mac gives no answer; the settings file held a port that fell back.
            Wire::Event failed = Wire::Event::localFailure(LinkText::withTried(
                LinkText::macUnreachable.toString(),
                {LinkText::localNetworkTried(0, false), LinkText::cloudAddressesSilent(3192, QStringLiteral("192.0.2.2:50727"), 45)}));
            for (const char *kind : {"sessions", "projects"})
                mac.links.on(QString::fromLatin1(kind), QList<Wire::Event>{failed, Wire::Event(Wire::EventKind::done)});
            f.services.setSettingsNotes({{QStringLiteral("ServerPort=abc in /home/ada/.config/kestrel/settings.ini is not a "
                                                         "port number from 0 to 65535; Kestrel goes by 8766 instead"),
                                          {}}});
        }
        // With "mac-1" from addPeers this makes two paired Macs, so the picker has a choice to
        // show.
        if (scene == Scene::macs) {
            addPeers(f.store);
            f.store.add({QStringLiteral("mac-2"), QStringLiteral("Office iMac"), DeviceRole::mac, QByteArray(32, 'c'),
                         Date{786000000.0}, true});
        }
        // Settings in a folder that disappears with the scene: the pictures neither read nor
        // change those of whoever runs them, and one scene's choices do not reach the next.
        QTemporaryDir home;
        Settings settings(home.filePath(QStringLiteral("settings.ini")));
        WorkspaceBus bus;
        ActivationPolicy policy;
        // Holds bare pointers to the objects declared above. The window comes after all of them
        // and is therefore destroyed first; anything else it is to point to must be declared
        // before it as well.
        WorkspaceWindow::Services services{&mac.links, QByteArray(32, 'k'), &f.store, &settings, &f.services, nullptr,
                                           sessionConversations({nullptr, [now] { return now; }, nullptr}, makeInspector)};
        WorkspaceWindow window(bus, policy, std::move(services), {});
        // The subagent's page at the width where its columns once came out of proportion.
        window.resize(scene == Scene::subagent ? 1200 : 1440, scene == Scene::cards ? 1000 : 800);
        window.show();
        settle();
        WorkspaceState &state = window.state();
        // Runs on a window that is already shown and settled. Scenes that end without settling,
        // such as groups, leave that to Shooter::save, which settles before it grabs.
        switch (scene) {
        case Scene::empty:
            break;
        case Scene::subagent:
            state.setSelection(WorkspaceSelection::of(mac.sessions[0]));
            settle();
            // The transcript exists once the selection has settled, hence the settle before this.
            // If it is not a ConversationStack nothing is pushed, and the picture shows the parent
            // conversation without a complaint.
            if (auto *stack = qobject_cast<ConversationStack *>(window.sessionPane()->conversation().transcript))
                stack->push(SubagentRoute{QStringLiteral("child-1"), QStringLiteral("kestrel"),
                                          QStringLiteral("Find where the fuzz targets are linked"), QStringLiteral("explore")});
            settle();
            break;
        case Scene::cards:
            // A question arrives while the permission still waits: both show, the permission first.
            state.setSelection(WorkspaceSelection::of(mac.sessions[0]));
            settle();
            // Pushes the question to every watch stream that is open, so it does not matter which
            // of them belongs to the selected session.
            for (EventStream *watch : mac.links.openStreams(QStringLiteral("watch")))
                watch->push(test::fixtureQuestion());
            settle();
            break;
        case Scene::groups:
            state.setSelection(WorkspaceSelection::of(mac.sessions[1]));
            break;
        case Scene::search:
            window.sidebar()->searchField()->setText(QStringLiteral("the"));
            // A real wait and not settle, which returns as soon as no event is ready: whatever the
            // typing starts on a timer gets 400 ms to come due and be answered.
            QTest::qWait(400);
            break;
        case Scene::macs:
        case Scene::unreachable:
            state.switchMac(state.pairedMacs()[0]);
            settle();
            break;
        case Scene::palette:
            state.setSelection(WorkspaceSelection::of(mac.sessions[0]));
            // Opens the palette through the bus instead of a key press, which would need the
            // window to have the keyboard. The settle that follows lets it open before its field
            // is written to.
            bus.post(QString(WorkspaceNotification::palette));
            settle();
            window.commandPalette()->field()->setText(QStringLiteral("re"));
            break;
        case Scene::slash:
            state.setSelection(WorkspaceSelection::of(mac.sessions[0]));
            settle();
            window.sessionPane()->model().setInput(QStringLiteral("/re"));
            break;
        case Scene::conversation:
            state.setSelection(WorkspaceSelection::of(mac.sessions[0]));
            settle();
            window.sessionPane()->model().setInput(QStringLiteral("Use clang for the fuzz targets"));
            settle();
            break;
        }
        shooter.save(window, QLatin1StringView(name) + suffix);
    }
}

} // namespace

// The conversation with every kind of row, once with a permission request and once with a
// question waiting, and the agent still thinking.
void shootConversation(Shooter &shooter, const QString &suffix)
{
    // Two rounds with a conversation of their own, one with a permission waiting and one with a
    // question. Each gives a picture of the end of the transcript, where the agent is still at
    // work.
    for (const bool question : {false, true}) {
        const Date now = Date::now();
        test::ScriptedLinks links;
        test::scriptConversation(links, test::fixtureRows(), question, now);
        TurnController turn({QStringLiteral("p1"), QStringLiteral("s1"), links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                             nullptr, [now] { return now; }, nullptr});
        // The view's clock stands 12 seconds after the turn's, and neither moves, so a time
        // measured from one to the other reads the same in every run, however long the rendering
        // takes.
        ConversationView view(turn, [now] { return Date{now.sinceReference + 12}; });
        view.resize(820, 1000);
        // Both calls are needed: load fetches the transcript, while watch opens the stream over
        // which later events come in.
        turn.watch();
        turn.load();
        test::settleEvents();
        // Set after loading has settled, so nothing the load does to the error comes after it and
        // takes it away.
        turn.setError(QStringLiteral("OpenCode is busy — retrying in 5 s."));
        view.show();
        test::settleEvents();
        view.transcript().scrollToEnd();
        shooter.save(view, (question ? QStringLiteral("conversation-question") : QStringLiteral("conversation-permission")) + suffix);
        view.transcript().verticalScrollBar()->setValue(0);
        // The upper end is taken in the permission round alone; the two rounds differ in what is
        // waiting.
        if (!question)
            shooter.save(view, QStringLiteral("conversation-top") + suffix);
    }
}

// A transcript of the given parts alone, loaded, shown at its top.
struct PartsTranscript {
    // The order of these three counts: they are destroyed from the last up, so the view goes
    // before the turn it shows, and the turn before the links it asks.
    test::ScriptedLinks links;
    std::unique_ptr<TurnController> turn;
    std::unique_ptr<TranscriptView> view;

    // Wraps each part in an event of its own, in the order given, and scripts them as the answer
    // to "transcript". When it returns, the parts are loaded, laid out and painted, and a caller
    // can click or scroll at once.
    PartsTranscript(const QList<TurnPart> &parts, QSize size, Date now)
    {
        QList<Wire::Event> load;
        for (const TurnPart &part : parts) {
            Wire::Event e(Wire::EventKind::part);
            e.part = part;
            load.append(e);
        }
        links.on(QStringLiteral("transcript"), load);
        // Made here and not in an initialiser, since the answer has to be scripted before the turn
        // can ask for it.
        turn = std::make_unique<TurnController>(TurnController::Options{
            QStringLiteral("p1"), QStringLiteral("s1"), links.maker(LinkTarget::local(QByteArray(32, 'k'))), nullptr,
            [now] { return now; }, nullptr});
        view = std::make_unique<TranscriptView>(*turn, [now] { return now; });
        view->resize(size);
        turn->load();
        test::settleEvents();
        view->show();
        test::settleEvents();
        view->verticalScrollBar()->setValue(0);
        // Paints now instead of at the next event, so the rows stand where the position at the top
        // puts them before a caller sends a click or a wheel to a point among them.
        view->repaint();
    }
};

// The transcript in the reader's hands: a selection from the prompt into the answer; a long
// reasoning block unfolded and scrolled a little, under its fading top edge.
void shootTranscript(Shooter &shooter, const QString &suffix)
{
    // Four pictures from four separate transcripts. Each has its own block, so a view, its turn
    // and its links are gone before the next are made. Clicks and wheel events go to the viewport,
    // so their points count from its top left corner.
    const Date now = Date::now();
    {
        test::ScriptedLinks links;
        test::scriptConversation(links, test::fixtureRows(), false, now);
        TurnController turn({QStringLiteral("p1"), QStringLiteral("s1"), links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                             nullptr, [now] { return now; }, nullptr});
        TranscriptView view(turn, [now] { return now; });
        view.resize(820, 640);
        turn.load();
        test::settleEvents();
        view.show();
        test::settleEvents();
        view.verticalScrollBar()->setValue(0);
        view.repaint();
        // From inside the prompt's first line down into the answer's table.
        const TranscriptLayout::Span column = view.column();
        // Measured from the column and not from the window, so the start stays within the prompt's
        // bubble at the right if the margins change. With a column 780 wide that begins at 20, the
        // drag goes from (600, 30) to (180, 330).
        const QPoint from(column.left + column.width - 200, 30);
        const QPoint to(column.left + 160, 330);
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        // A drag as a widget sees it: the move itself belongs to no button, while the left one is
        // listed as held down. Without that the view would take it for the mouse passing over.
        QMouseEvent move(QEvent::MouseMove, QPointF(to), view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(view.viewport(), &move);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
        shooter.save(view, QStringLiteral("transcript-selection") + suffix);
    }
    {
        QStringList steps;
        for (int i = 1; i <= 40; ++i)
            steps.append(QStringLiteral("%1. Check how the fuzz target links libFuzzer's runtime on the CI image.").arg(i));
        PartsTranscript shown({test::fixturePart("user", QStringLiteral("u1"), QStringLiteral("Why do the fuzzers fail to link?")),
                               test::fixturePart("reasoning", QStringLiteral("r1"), steps.join(u'\n')),
                               test::fixturePart("text", QStringLiteral("t1"), QStringLiteral("The image lacks clang's runtime."))},
                              {820, 560}, now);
        TranscriptView &view = *shown.view;
        const int left = view.column().left + 20;
        int head = 0;
        // Finds the block's head by trying: it clicks down the left edge every 4 pixels until the
        // reasoning reports a height, no value counting as 0. If the click at 120 unfolds it, head
        // is 124 when the loop ends, as the step comes before the test. If nothing unfolds, the
        // loop stops at the viewport's bottom and the block is pictured folded.
        for (; head < view.viewport()->height() && !view.reasoningWindow(QStringLiteral("r1")).value_or(0); head += 4) {
            QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left, head));
            view.repaint();
        }
        // The unfolded height is measured on the next frame.
        QTest::qWait(100);
        // Down a few lines, so the fade at the window's top shows over text.
        for (int i = 0; i < 2; ++i) {
            // 80 pixels below where the search ended lies inside the unfolded text, so the wheel
            // scrolls the block's own window. An angle of -120 is one notch down, sent twice.
            const QPointF at(left, head + 80);
            QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, {},
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.viewport(), &wheel);
        }
        // Brings the transcript itself back to its top in case the wheel or the unfolding moved
        // it. The block keeps its own position, which is the one the picture is about.
        view.verticalScrollBar()->setValue(0);
        shooter.save(view, QStringLiteral("transcript-reasoning-unfolded") + suffix);
    }
    {
        // A code block wider than the column, scrolled sideways part of the way, over a wide table.
        const QString answer = QStringLiteral(
            "The job fails at link time; run it with the sanitizer's runtime named:\n\n```sh\n"
            "cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKESTREL_FUZZ=ON "
            "-DCMAKE_EXE_LINKER_FLAGS=\"-fsanitize=fuzzer,address -L/usr/lib/llvm-16/lib/clang/16/lib/linux\"\n"
            "cmake --build build-fuzz --target lineframer_fuzz inflate_fuzz\n"
            "./build-fuzz/tests/fuzz/lineframer_fuzz -max_total_time=60 tests/fuzz/corpus/lineframer\n```\n\n"
            "| Target | Runtime it needs | Where the CI image has it |\n|---|---|---|\n"
            "| lineframer_fuzz | libclang_rt.fuzzer-x86_64.a | /usr/lib/llvm-16/lib/clang/16/lib/linux |\n"
            "| inflate_fuzz | libclang_rt.asan-x86_64.a | missing: install libclang-rt-16-dev |");
        PartsTranscript shown({test::fixturePart("user", QStringLiteral("u1"), QStringLiteral("How do I run the fuzzers by hand?")),
                               test::fixturePart("text", QStringLiteral("t1"), answer)},
                              {620, 460}, now);
        TranscriptView &view = *shown.view;
        // Shift and the wheel, down the column until it lands on the code block.
        const int left = view.column().left + 40;
        // Searches for the code block by its effect: at each height six sideways notches are sent,
        // and the search ends when the first box of "t1" has moved. Since the test comes after all
        // six, the block gets every one of them and stands well into its long lines. If no box
        // moves, the picture shows the code unscrolled.
        for (int y = 0; y < view.viewport()->height() && view.boxScroll(QStringLiteral("t1"), 0) == 0; y += 4) {
            for (int i = 0; i < 6; ++i) {
                const QPointF at(left, y);
                QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::ShiftModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(view.viewport(), &wheel);
            }
        }
        view.repaint();
        shooter.save(view, QStringLiteral("transcript-code-scrolled") + suffix);
    }
    {
        // A prompt holding words wider than its bubble: an address and a path with no spaces.
        PartsTranscript shown({test::fixturePart("user", QStringLiteral("u1"),
                                                 QStringLiteral("Fetch https://ci.example.com/artifacts/fuzz/"
                                                                "lineframer_fuzz-crash-3f9a1c2b7e5d4a6f8b0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8"
                                                                " and compare it with tests/fuzz/corpus/lineframer/"
                                                                "crash-0000000000000000000000000000000000000000000000000000000000000000000000")),
                               test::fixturePart("text", QStringLiteral("t1"), QStringLiteral("Both inputs crash in the same place."))},
                              {620, 300}, now);
        shooter.save(*shown.view, QStringLiteral("transcript-long-words") + suffix);
    }
}

// The permission card's other modes: choosing a scope, confirming "Always", and redirecting.
void shootPermissionModes(Shooter &shooter, const QString &suffix)
{
    // Leads one card through its modes in turn: scope, back, redirect, back, then a second request
    // and its confirmation. Each press depends on the mode the one before it left, so the steps
    // cannot be reordered freely.
    const Date now = Date::now();
    test::ScriptedLinks links;
    test::scriptConversation(links, test::fixtureRows(), false, now);
    TurnController turn({QStringLiteral("p1"), QStringLiteral("s1"), links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                         nullptr, [now] { return now; }, nullptr});
    ConversationView view(turn, [now] { return now; });
    view.resize(820, 1000);
    turn.watch();
    turn.load();
    test::settleEvents();
    view.show();
    test::settleEvents();
    // Taken after the watch has been opened and settled, because the request that the card shows
    // comes in that way. The reference is used to the end, so the view must keep the same card
    // throughout.
    PermissionCardWidget &card = *view.permissionCard();
    // Presses a button by its label. Hidden ones are passed over, as a label like "Back" is used
    // in more than one mode. It stops after the first click, since a click may change the card's
    // buttons while the list of pointers is still being walked. A label not found presses nothing
    // and says nothing.
    const auto press = [&card](const QString &text) {
        for (QPushButton *b : card.findChildren<QPushButton *>()) {
            if (b->isVisible() && b->text() == text) {
                b->click();
                break;
            }
        }
        test::settleEvents();
    };
    // The label ends in the single ellipsis character and is compared whole: three full stops
    // would not match.
    press(QStringLiteral("Allow\u2026"));
    // The second scope chosen, so that both marks show.
    if (auto *row = card.findChild<QPushButton *>(QStringLiteral("scope:prefix")))
        row->click();
    test::settleEvents();
    shooter.save(card, QStringLiteral("permission-scope") + suffix);
    press(QStringLiteral("Back"));
    press(QStringLiteral("Reject\u2026"));
    // Writes into whichever text field is on show, so a field that belongs to another mode keeps
    // its text.
    for (QPlainTextEdit *edit : card.findChildren<QPlainTextEdit *>()) {
        if (edit->isVisible())
            edit->setPlainText(QStringLiteral("Run only the parser fuzzer, for 10 s."));
    }
    shooter.save(card, QStringLiteral("permission-redirect") + suffix);
    press(QStringLiteral("Back"));
    // A request without scopes offers "Always", which asks once more.
    Wire::Event ask(Wire::EventKind::permission);
    // A copy of the request now waiting, changed in its id, so that it counts as another request,
    // and stripped of its scopes. It needs a permission still waiting on the turn, which holds
    // because none of the presses above answered it.
    PermissionRequest plain = *turn.permission();
    plain.id = QStringLiteral("perm-2");
    plain.scopes.reset();
    ask.permission = plain;
    // Comes in over the stream that turn.watch opened, just as a request from the Mac would.
    links.openStreams(QStringLiteral("watch")).constFirst()->push(ask);
    test::settleEvents();
    press(QStringLiteral("Always"));
    shooter.save(card, QStringLiteral("permission-confirm") + suffix);
}

// Where the keyboard is, as Tab puts it there: on an orange card button, on a switch, and on a
// Revoke beside the window's other buttons. One ring shows, on that control alone.
void shootKeyboardRings(Shooter &shooter, const QString &suffix)
{
    showFocusRings();
    // The order matters: a window takes the keyboard focus once it is shown and active, so focus
    // is given after those events have been handled. The Tab reason tells the control that the
    // keyboard brought the focus, not a click. With a null target the window is saved with no
    // control focused on purpose.
    const auto focusAndSave = [&shooter](QWidget &window, QWidget *target, const QString &name) {
        window.show();
        QApplication::setActiveWindow(&window);
        test::settleEvents();
        if (target)
            target->setFocus(Qt::TabFocusReason);
        shooter.save(window, name);
    };
    {
        // The card's answer goes to a function that ignores it; nothing in this picture is waiting
        // for one.
        PermissionCardWidget card([](const PermissionAnswer &) {});
        PermissionRequest request;
        request.id = QStringLiteral("perm-1");
        request.permission = QStringLiteral("bash");
        request.patterns = QStringList{QStringLiteral("bash scripts/fuzz.sh 60")};
        card.show(request, 0, std::nullopt);
        card.resize(560, 220);
        QPushButton *once = nullptr;
        // Goes through all the buttons and keeps the one with this label, leaving null if there is
        // none; focusAndSave then takes the picture without a ring.
        for (QPushButton *b : card.findChildren<QPushButton *>())
            once = b->text() == QStringLiteral("Allow Once") ? b : once;
        focusAndSave(card, once, QStringLiteral("ring-allow-once") + suffix);
    }
    {
        QWidget panel;
        panel.setAutoFillBackground(true);
        QPalette surface = panel.palette();
        // Asks the palette in force whether it is dark, so the panel follows the look that main
        // has set without being told.
        surface.setColor(QPalette::Window, DesignColors::surface.resolve(isDarkPalette(surface)));
        panel.setPalette(surface);
        auto *row = new QHBoxLayout(&panel);
        row->setContentsMargins(24, 16, 24, 16);
        row->addWidget(new QLabel(QStringLiteral("Enabled"), &panel));
        // The switches have the panel as their parent, which deletes them when the block ends.
        auto *on = new Switch(&panel);
        on->setChecked(true);
        row->addWidget(on);
        auto *off = new Switch(&panel);
        row->addWidget(off);
        row->addStretch();
        panel.resize(260, 60);
        focusAndSave(panel, on, QStringLiteral("ring-switch-on") + suffix);
        // Moves the keyboard within the window that is already active, so the ring leaves the
        // first switch and appears on the second for the next picture.
        off->setFocus(Qt::TabFocusReason);
        shooter.save(panel, QStringLiteral("ring-switch-off") + suffix);
    }
    {
        Fixture f;
        addPeers(f.store);
        PairingSession session(PairingCloud(f.world.cloud, f.mac->id), f.store, f.world.timers, f.world.clock(),
                               test::PairingDevice::options(QStringLiteral("Studio")));
        DevicesModel model(f.store, f.services, session);
        model.setLocale(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc());
        DevicesWindow window(model);
        window.resize(window.sizeHint().expandedTo(QSize(460, 340)));
        focusAndSave(window, &window.pairAnotherButton(), QStringLiteral("ring-pair-another") + suffix);
        window.pairAnotherButton().setFocus(Qt::TabFocusReason);
        test::settleEvents();
        // Relies on addPeers having stored a device with the id "mac-1": the button is looked up
        // by that id and used without a check.
        window.revokeButton(QStringLiteral("mac-1"))->setFocus(Qt::TabFocusReason);
        shooter.save(window, QStringLiteral("ring-revoke") + suffix);
    }
}

// The owner's password before an approval: as it opens, and after a wrong try.
class PictureAuthenticator final : public OwnerAuthenticator {
public:
    // Says that an owner check is possible, so that the prompt has something to ask for.
    bool available() const override { return true; }
    QString account() const override { return QStringLiteral("ada"); }
    // Refuses every password, which is how the second picture gets its message. The secret comes
    // by value, so this function wipes its own copy before it answers; no real account is
    // consulted.
    QCoro::Task<bool> check(QByteArray secret) override
    {
        wipeSecret(secret);
        co_return false;
    }
};

// The authenticator, the prompt and the dialog are declared in the order in which each needs the
// one before, and so they go in the opposite order.
void shootOwnerPrompt(Shooter &shooter, const QString &suffix)
{
    PictureAuthenticator system;
    OwnerPrompt prompt(system, QStringLiteral("Approve the agent's request"), QStringLiteral("bash\nbash scripts/fuzz.sh 60"));
    OwnerPromptDialog dialog(prompt);
    dialog.show();
    shooter.save(dialog, QStringLiteral("owner-prompt") + suffix);
    QTest::keyClicks(dialog.field(), QStringLiteral("wrong"));
    // Return hands in the password. The check is a coroutine, so its refusal reaches the dialog
    // while events are handled, and the picture has to wait for that.
    QTest::keyClick(dialog.field(), Qt::Key_Return);
    test::settleEvents();
    shooter.save(dialog, QStringLiteral("owner-prompt-wrong") + suffix);
}

// The composer with a chip of each kind, a typed prompt and its three menus open.
void shootComposer(Shooter &shooter, const QString &suffix)
{
    // Loads the three stores from scripted answers first, then builds one composer on them and
    // takes it through its states: no text, a typed prompt, a prompt held back, a running turn and
    // the open menus. The states build on each other: the model and the chips are the same
    // throughout.
    test::ScriptedLinks links;
    Wire::Event models(Wire::EventKind::models);
    QList<AgentModel> list;
    for (const auto &[provider, id, name] : {std::tuple{"Anthropic", "sonnet", "Claude Sonnet"}, {"Anthropic", "haiku", "Claude Haiku"},
                                             {"OpenAI", "gpt-5", "GPT-5"}, {"local", "qwen", "Qwen 3 Coder"}})
        list.append(AgentModel{QString::fromLatin1(provider).toLower(), QString::fromLatin1(id), QString::fromLatin1(name), QString::fromLatin1(provider)});
    models.models = list;
    // A provider's id and a model's id with a slash between. It must match an entry of the list
    // above, where the provider's name is put in lower case to make its id: "Anthropic" becomes
    // "anthropic".
    models.defaultModel = QStringLiteral("anthropic/sonnet");
    links.on(QStringLiteral("models"), QList<Wire::Event>{models});
    Wire::Event agents(Wire::EventKind::agents);
    agents.agents = QList<AgentInfo>{{QStringLiteral("build")}, {QStringLiteral("plan")}, {QStringLiteral("code review")}};
    links.on(QStringLiteral("agents"), QList<Wire::Event>{agents});
    Wire::Event servers(Wire::EventKind::mcp);
    McpServer own{QStringLiteral("kestrel"), QStringLiteral("connected"), true};
    own.builtin = true;
    // The last value of each is whether the server is on: github starts off although it is
    // connected, and sentry is on although it failed.
    servers.mcp = QList<McpServer>{own, {QStringLiteral("github"), QStringLiteral("connected"), false}, {QStringLiteral("sentry"), QStringLiteral("failed"), true}};
    links.on(QStringLiteral("mcp"), QList<Wire::Event>{servers});
    const MakeLink make = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    ModelStore modelStore(make, ChoiceKey{});
    AgentStore agentStore(make, ChoiceKey{});
    McpStore mcp(QStringLiteral("/w/app"), QStringLiteral("s1"), make);
    // Runs the event loop here until each coroutine has ended, so the models, agents and servers
    // are known before the composer is built and pictured.
    QCoro::waitFor(modelStore.load());
    QCoro::waitFor(agentStore.refresh());
    QCoro::waitFor(mcp.load());

    PromptAttachments attachments;
    QImage photo(400, 300, QImage::Format_RGB32);
    QPainter painter(&photo);
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(0x6A, 0x9F, 0xD8));
    sky.setColorAt(1, QColor(0xF2, 0xC1, 0x7D));
    painter.fillRect(photo.rect(), sky);
    painter.setBrush(QColor(0x3D, 0x5A, 0x40));
    painter.drawEllipse(QPoint(200, 330), 260, 120);
    // The painter has to let go of the image before it is encoded: until then drawing may still be
    // under way.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "PNG");
    attachments.addImage(png, QStringLiteral("sunset.png"));
    // The same words 42 times with 41 line breaks between them: a paste of 42 lines.
    attachments.addPastedText(QStringList(42, QStringLiteral("log line")).join(u'\n'));
    // Added as a finished attachment, with its id, name, type and data. The data is a few
    // characters and not a whole document, as a chip needs nothing more here.
    attachments.append({QStringLiteral("doc"), QStringLiteral("design-notes.pdf"), QStringLiteral("application/pdf"), "%PDF-1.7", {}, false});

    ComposerModel model(attachments, &modelStore, &agentStore, &mcp);
    ComposerWidget composer(model);
    composer.resize(640, 200);
    composer.show();
    shooter.save(composer, QStringLiteral("composer-empty") + suffix);
    model.setInput(QStringLiteral("Why does the build fail on the release branch? The log is attached."));
    shooter.save(composer, QStringLiteral("composer-chips") + suffix);
    // Sent before the session's state was known: kept, with the reason.
    model.setStateKnown(false);
    model.submit();
    shooter.save(composer, QStringLiteral("composer-loading") + suffix);
    model.setStateKnown(true);
    // Makes the choices that the running picture and the menus then show: "plan" as the agent, and
    // github on, because the toggle turns round the off it was loaded with.
    ComposerMenus::chooseAgent(agentStore, QStringLiteral("plan"));
    mcp.toggle(QStringLiteral("github"));
    model.setRunning(true);
    shooter.save(composer, QStringLiteral("composer-running") + suffix);
    const std::pair<QMenu *, const char *> menus[] = {
        {composer.modelMenu(), "composer-model-menu"}, {composer.agentMenu(), "composer-agent-menu"}, {composer.toolsMenu(), "composer-tools-menu"}};
    // One menu at a time, placed from the composer's own corner and hidden before the next opens,
    // so that no two overlap.
    for (const auto &[menu, name] : menus) {
        menu->popup(composer.mapToGlobal(QPoint(40, 40)));
        shooter.save(*menu, QString::fromLatin1(name) + suffix);
        menu->hide();
    }
}

// A new session in a project on a first run: OpenCode knows Kestrel's own tool server alone,
// which is off outside Chats, so the Tools button reads "Tools 0/1" in the accent colour.
void shootFirstProjectComposer(Shooter &shooter, const QString &suffix)
{
    // Built like shootComposer but with the least there can be: one model, two agents, one tool
    // server, and no attachments.
    test::ScriptedLinks links;
    Wire::Event models(Wire::EventKind::models);
    models.models = QList<AgentModel>{{QStringLiteral("opencode"), QStringLiteral("big-pickle"), QStringLiteral("Big Pickle"),
                                       QStringLiteral("OpenCode Zen")}};
    models.defaultModel = QStringLiteral("opencode/big-pickle");
    links.on(QStringLiteral("models"), QList<Wire::Event>{models});
    Wire::Event agents(Wire::EventKind::agents);
    agents.agents = QList<AgentInfo>{{QStringLiteral("build")}, {QStringLiteral("plan")}};
    links.on(QStringLiteral("agents"), QList<Wire::Event>{agents});
    Wire::Event servers(Wire::EventKind::mcp);
    // The false is what makes the count 0 of 1: the server is connected, yet off for this folder.
    McpServer own{QStringLiteral("kestrel"), QStringLiteral("connected"), false};
    own.builtin = true;
    servers.mcp = QList<McpServer>{own};
    links.on(QStringLiteral("mcp"), QList<Wire::Event>{servers});
    const MakeLink make = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    ModelStore modelStore(make, ChoiceKey{});
    AgentStore agentStore(make, ChoiceKey{});
    // No session id: the session has not been created yet, and the folder alone decides which
    // tools are on.
    McpStore mcp(QStringLiteral("/home/ada/notes"), std::nullopt, make);
    QCoro::waitFor(modelStore.load());
    QCoro::waitFor(agentStore.refresh());
    QCoro::waitFor(mcp.load());
    PromptAttachments attachments;
    ComposerModel model(attachments, &modelStore, &agentStore, &mcp);
    ComposerWidget composer(model);
    composer.resize(640, 140);
    composer.show();
    shooter.save(composer, QStringLiteral("composer-tools-off") + suffix);
    composer.toolsMenu()->popup(composer.mapToGlobal(QPoint(40, 40)));
    shooter.save(*composer.toolsMenu(), QStringLiteral("composer-tools-off-menu") + suffix);
    composer.toolsMenu()->hide();
}

// Chosen to cover the cases a side by side view has to line up: three removed lines against one
// added, an added comment much longer than a column, a removed empty line and a second hunk that
// only adds. shootInspector uses the same text for src/parser.c.
const QString diffFixture = QStringLiteral(
    "diff --git a/src/parser.c b/src/parser.c\n"
    "--- a/src/parser.c\n"
    "+++ b/src/parser.c\n"
    "@@ -12,9 +12,8 @@ static int read_token(struct parser *p)\n"
    " {\n"
    "     int c = next(p);\n"
    "-    if (c == EOF)\n"
    "-        return -1;\n"
    "-    while (isspace(c))\n"
    "+    while (c != EOF && isspace(c))\n"
    "         c = next(p);\n"
    "+    /* A token may end the input: the caller sees EOF on the next read, never in the middle of a token it already returned. */\n"
    "     return c;\n"
    " }\n"
    "-\n"
    "@@ -80,4 +79,6 @@ int parse(struct parser *p)\n"
    "     for (;;) {\n"
    "         int t = read_token(p);\n"
    "+        if (t == EOF)\n"
    "+            break;\n"
    "         emit(p, t);\n"
    "     }\n");

// One diff at three widths, 820, 700 and 640, with a new view for each, so that no picture shows a
// layout left over from another width.
void shootSplitDiff(Shooter &shooter, const QString &suffix)
{
    for (const auto &[width, name] : {std::pair{820, "split-diff-wide"}, std::pair{700, "split-diff-700"}, std::pair{640, "split-diff-narrow"}}) {
        SplitDiffView view;
        view.setDiff(FileDiff{QStringLiteral("src/parser.c"), diffFixture});
        view.resize(width, 420);
        view.show();
        shooter.save(view, QString::fromLatin1(name) + suffix);
    }
}

// Fills in what a row of the list needs. An omitted defaultEnabled stays unset, which is something
// other than false, and a server counts as configured unless told otherwise. The texts are read as
// Latin-1, so the literals given should keep to ASCII.
McpServer mcpRow(const char *name, const char *type, const char *summary, std::optional<QString> status,
                 std::optional<bool> defaultEnabled = {}, bool configured = true)
{
    McpServer server;
    server.name = QString::fromLatin1(name);
    server.type = QString::fromLatin1(type);
    server.summary = QString::fromLatin1(summary);
    server.status = std::move(status);
    server.defaultEnabled = defaultEnabled;
    server.configured = configured;
    return server;
}

// The Mac's whole answer to "mcp.list": the servers, whether a restart is due, and the path of the
// configuration file, which is the same in every state.
Wire::Event mcpAnswer(QList<McpServer> servers, bool restartNeeded)
{
    Wire::Event event(Wire::EventKind::mcp);
    event.mcp = std::move(servers);
    event.restartNeeded = restartNeeded;
    event.configPath = QStringLiteral("/home/sam/.config/opencode/opencode.json");
    return event;
}

// The MCP servers page in its states, the editor sheet new, editing (its secrets masked) and
// refused, and the removal confirmation.
void shootMcpServers(Shooter &shooter, const QString &suffix)
{
    // Prepares five servers that differ in type, status and origin, then pictures the page in four
    // states. The state "mcp-rows" goes on to the removal and the editor, because it is the one
    // with the full list and no banner or failure.
    McpServer builtin = mcpRow("kestrel", "remote", "http://127.0.0.1:8767/mcp", QStringLiteral("connected"));
    builtin.builtin = true;
    McpServer github = mcpRow("github", "local", "npx -y @modelcontextprotocol/server-github", QStringLiteral("connected"));
    McpServerConfig githubConfig;
    githubConfig.name = github.name;
    githubConfig.type = QStringLiteral("local");
    githubConfig.command = QStringList{QStringLiteral("npx"), QStringLiteral("-y"),
                                       QStringLiteral("@modelcontextprotocol/server-github")};
    githubConfig.environment = QMap<QString, QString>{{QStringLiteral("GITHUB_TOKEN"), QStringLiteral("ghp_x")}};
    githubConfig.timeout = 30;
    // The full configuration goes on this server alone. It is what the editor needs to fill its
    // fields for "mcp-editor-edit"; the others only ever appear as rows.
    github.config = githubConfig;
    McpServer linear = mcpRow("linear", "remote", "https://mcp.linear.app/mcp", QStringLiteral("needs_auth"), false);
    McpServer files = mcpRow("files", "local", "node ./tools/files-server.js", QStringLiteral("failed"));
    files.error = QStringLiteral("Connection closed: spawn node ENOENT");
    // Comes with no default of its own and is marked as not configured, unlike the other servers
    // in the list.
    McpServer project = mcpRow("docs", "remote", "https://docs.example.com/mcp", QStringLiteral("connected"), {}, false);
    const QList<McpServer> full{github, linear, files, project, builtin};

    const Wire::Event done(Wire::EventKind::done);
    const struct {
        const char *name;
        QList<Wire::Event> answer;
    } states[] = {
        {"mcp-empty", {mcpAnswer({}, false), done}},
        {"mcp-rows", {mcpAnswer(full, false), done}},
        {"mcp-restart", {mcpAnswer(full, true), done}},
        {"mcp-failed", {test::ScriptedLinks::event(QStringLiteral("failed"), QStringLiteral("OpenCode isn't running on the Mac.")), done}},
    };
    for (const auto &state : states) {
        test::ScriptedLinks links;
        // Scripted before the store and the page exist, so the answer is ready whenever either of
        // them first asks.
        links.on(QStringLiteral("mcp.list"), state.answer);
        McpRegistryStore store(links.maker(LinkTarget::local(QByteArray(32, 'k'))));
        McpServersPage page(store);
        page.resize(900, 680);
        page.show();
        settle();
        shooter.save(page, QLatin1StringView(state.name) + suffix);
        if (std::string_view(state.name) != "mcp-rows")
            continue;
        page.model().askToRemove(QStringLiteral("github"));
        settle();
        // The dialog is there only if the page opened it. If it did not, its picture is left out,
        // which shows as a missing file and not as a failure.
        if (page.confirmation())
            shooter.save(*page.confirmation(), QStringLiteral("mcp-remove") + suffix);
        page.model().dismissRemove();
        // Asked for again after the dismissal, as the page may have let go of the dialog by then;
        // deleting null does nothing. No dialog is left over when the editors are pictured.
        delete page.confirmation();

        // An empty optional opens the editor for a new server, a filled one for changing that
        // server.
        for (const auto &[server, name] : {std::pair{std::optional<McpServer>(), "mcp-editor-new"},
                                           std::pair{std::optional(github), "mcp-editor-edit"}}) {
            McpServerEditor editor(store, server);
            editor.resize(560, 640);
            editor.show();
            shooter.save(editor, QLatin1StringView(name) + suffix);
        }
        McpServerEditor refused(store, std::nullopt);
        McpServerEditorModel::Form form;
        form.name = QStringLiteral("my server");
        form.type = QStringLiteral("remote");
        form.url = QStringLiteral("https://mcp.example.com/mcp");
        form.headersText = QStringLiteral("Authorization: Bearer abc");
        // The form is filled and saved through the model before the editor is shown, so the window
        // opens with the problem already in place.
        refused.model().setForm(form);
        refused.model().save();
        refused.resize(560, 640);
        refused.show();
        shooter.save(refused, QStringLiteral("mcp-editor-problem") + suffix);
    }
}

// The scheduled tasks page: empty with its suggestions, with rows in every state and the Mac in
// another zone, a failure, a filter with nothing in it, and the editor new, editing and refused.
void shootSchedules(Shooter &shooter, const QString &suffix)
{
    // A fixed Tuesday, 16:00 in UTC. New York is then four hours behind, at 12:00, since its
    // summer time began two days earlier, and Berlin is one hour ahead, at 17:00. Every time in
    // these pictures is counted from here.
    const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(16, 0), Qt::UTC);
    // Seconds from that moment, with a minus for the past: at(-86400) is the same time on Monday.
    const auto at = [&](qint64 seconds) { return Date::fromDateTime(now.addSecs(seconds)); };
    ScheduledTask triage;
    triage.id = QStringLiteral("A1");
    triage.name = QStringLiteral("Morning triage");
    triage.project = QStringLiteral("/home/sam/kestrel");
    triage.prompt = QStringLiteral("Review the open issues");
    triage.cron = QStringLiteral("0 9 * * 1-5");
    // Set by hand and not worked out from the cron line: 17 hours after 16:00 is 09:00 UTC on the
    // next day. The last run below, 7 hours back, is 09:00 on the same day.
    triage.nextFire = at(17 * 3600);
    triage.lastOutcome = QStringLiteral("succeeded");
    triage.lastRun = at(-7 * 3600);
    triage.lastSessionID = QStringLiteral("ses_1");
    // Starts as a copy of triage and keeps its project, prompt, next time, last run and session.
    // "paused" is copied from triage too, and "custom" from paused, so a field added to triage
    // above reaches all three.
    ScheduledTask tests = triage;
    tests.id = QStringLiteral("A2");
    tests.name = QStringLiteral("Test health monitor");
    tests.cron = QStringLiteral("0 7 * * 1-5");
    tests.lastOutcome = QStringLiteral("failed");
    tests.lastError = QStringLiteral("Provider overloaded after 4 tries");
    ScheduledTask paused = triage;
    paused.id = QStringLiteral("A3");
    paused.name = QStringLiteral("Weekly review");
    paused.cron = QStringLiteral("0 16 * * 5");
    paused.enabled = false;
    // Takes away the outcome and the session copied from triage, so this row has neither to show;
    // its last run stays.
    paused.lastOutcome.reset();
    paused.lastSessionID.reset();
    // Started from nothing instead of copied: no name and no cron line, so its row has the prompt
    // to go by and one time to run. The project's path ends in a slash, unlike the others.
    ScheduledTask once;
    once.id = QStringLiteral("A4");
    once.prompt = QStringLiteral("Tag the release once CI is green");
    once.project = QStringLiteral("/home/sam/site/");
    once.runAt = at(-86400);
    once.lastOutcome = QStringLiteral("running");
    ScheduledTask custom = paused;
    custom.id = QStringLiteral("A5");
    custom.name = QStringLiteral("Dependency audit");
    custom.cron = QStringLiteral("*/30 9-17 * * 1-5");
    // Has to be switched on again, as the copy came from the paused task.
    custom.enabled = true;
    custom.nextFire = at(20 * 60);

    // Puts the tasks and the Mac's time zone into one event. The zone is America/New_York, the
    // same as the page's own, in the ordinary states and Europe/Berlin in "schedules-rows", where
    // the difference is to be seen.
    const auto answer = [](QList<ScheduledTask> tasks, QString zone) {
        Wire::Event event(Wire::EventKind::schedules);
        event.tasks = std::move(tasks);
        event.timeZone = std::move(zone);
        return event;
    };
    const Wire::Event done(Wire::EventKind::done);
    const struct {
        const char *name;
        QList<Wire::Event> events;
        ScheduleListModel::Filter filter;
    } states[] = {
        {"schedules-empty", {answer({}, QStringLiteral("America/New_York")), done}, ScheduleListModel::Filter::all},
        {"schedules-rows", {answer({triage, tests, paused, once, custom}, QStringLiteral("Europe/Berlin")), done},
         ScheduleListModel::Filter::all},
        {"schedules-paused-empty", {answer({triage}, QStringLiteral("America/New_York")), done}, ScheduleListModel::Filter::paused},
        {"schedules-failed", {test::ScriptedLinks::event(QStringLiteral("failed"), QStringLiteral("The Mac didn't answer.")), done},
         ScheduleListModel::Filter::all},
    };
    for (const auto &state : states) {
        test::ScriptedLinks links;
        links.on(QStringLiteral("schedule.list"), state.events);
        ScheduleStore store(links.maker(LinkTarget::local(QByteArray(32, 'k'))));
        ModelStore models(links.maker(LinkTarget::local(QByteArray(32, 'k'))), ChoiceKey{});
        ScheduleListModel::Options options;
        // Clock, zone and locale are all fixed here: taken from the machine, any of them would
        // change how the times read.
        options.now = [now] { return now; };
        options.localZone = QByteArray("America/New_York");
        options.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        SchedulePage page(store, models, {Project{QStringLiteral("p"), QStringLiteral("/home/sam/kestrel")}}, options);
        page.resize(900, 820);
        page.show();
        settle();
        // Set once the list has arrived. In the state "schedules-paused-empty" the store holds one
        // task, which is not paused, so the filter leaves nothing and the page shows its empty
        // filter instead of its suggestions.
        page.model().setFilter(state.filter);
        shooter.save(page, QLatin1StringView(state.name) + suffix);
        if (std::string_view(state.name) != "schedules-rows")
            continue;
        // A4 is the task without a name, so the question has to refer to it in some other way.
        page.model().askToDelete(QStringLiteral("A4"));
        settle();
        if (page.confirmation())
            shooter.save(*page.confirmation(), QStringLiteral("schedules-delete") + suffix);
        page.model().dismissDelete();
        delete page.confirmation();

        // With neither task given the editor opens empty, with an existing one it changes that
        // task, and with a template it starts a new task from the template's values. The clock is
        // fixed as it is for the page.
        const auto editorOptions = [&](std::optional<ScheduledTask> existing, std::optional<ScheduledTask> templ) {
            ScheduleEditorModel::Options o;
            o.projects = {Project{QStringLiteral("p"), QStringLiteral("/home/sam/kestrel")}};
            o.existing = std::move(existing);
            o.templateTask = std::move(templ);
            o.opened = now;
            o.localZone = QByteArray("America/New_York");
            o.locale = QLocale(QLocale::English, QLocale::UnitedStates);
            o.clock = [now] { return now; };
            return o;
        };
        for (const auto &[existing, name] : {std::pair{std::optional<ScheduledTask>(), "schedules-editor-new"},
                                             std::pair{std::optional(triage), "schedules-editor-edit"},
                                             std::pair{std::optional(custom), "schedules-editor-custom"}}) {
            ScheduleEditor editor(store, models, editorOptions(existing, std::nullopt));
            editor.resize(560, 700);
            editor.show();
            settle();
            shooter.save(editor, QLatin1StringView(name) + suffix);
        }
        // The time picker with its minutes stepped, as Daily ("At") and as Hourly ("At minute").
        for (const auto &[timing, name] : {std::pair{ScheduleEditorModel::Timing::daily, "schedules-editor-time"},
                                           std::pair{ScheduleEditorModel::Timing::hourly, "schedules-editor-hourly"}}) {
            ScheduleEditor editor(store, models, editorOptions(std::nullopt, std::nullopt));
            // Takes the form the editor starts with and changes three values of it, so the
            // remaining fields keep the editor's own defaults.
            ScheduleEditorModel::Form picked = editor.model().form();
            picked.timing = timing;
            picked.hour = 9;
            picked.minute = 28;
            editor.model().setForm(picked);
            editor.resize(560, 700);
            editor.show();
            settle();
            editor.activateWindow();
            editor.timeEdit()->setFocus();
            // Focus arrives with the window's activation, which selects the first section.
            settle();
            editor.timeEdit()->setCurrentSection(QDateTimeEdit::MinuteSection);
            // Goes to the minutes chosen just before, up twice from 28. What the picture shows
            // therefore depends on the step the time field uses.
            QTest::keyClick(editor.timeEdit(), Qt::Key_Up);
            QTest::keyClick(editor.timeEdit(), Qt::Key_Up);
            settle();
            shooter.save(editor, QLatin1StringView(name) + suffix);
        }
        // Starts from the first suggestion, which brings a prompt along, so the schedule below is
        // what stands out as wrong.
        ScheduleEditor refused(store, models, editorOptions(std::nullopt, ScheduleListModel::suggestions()[0].templateTask()));
        ScheduleEditorModel::Form form = refused.model().form();
        form.project = QStringLiteral("/home/sam/kestrel");
        form.timing = ScheduleEditorModel::Timing::custom;
        // The second field of a cron line is the hour, which goes from 0 to 23, so 25 cannot be
        // met and the save is refused.
        form.customCron = QStringLiteral("0 25 * * *");
        refused.model().setForm(form);
        refused.model().save();
        refused.resize(560, 700);
        refused.show();
        settle();
        shooter.save(refused, QStringLiteral("schedules-editor-problem") + suffix);
    }
}

// The inspector column beside a conversation: each tab with something to show, and the approvals
// tab with nothing waiting.
void shootInspector(Shooter &shooter, const QString &suffix)
{
    // Scripts everything the inspector's tabs ask for, then takes one pane through them in turn.
    // Two smaller panes with links of their own follow, for a conversation with nothing waiting
    // and for a file index that fails.
    const Date now = Date::now();
    test::ScriptedLinks links;
    test::scriptConversation(links, test::fixtureRows(), false, now);
    Wire::Event changes(Wire::EventKind::changes);
    // The first file alone has its diff text; the other two give counts and a status. The file
    // selected for the picture is the first, as its diff is drawn below the list.
    changes.changes = WorkingChanges{QStringLiteral("main"), QStringLiteral("main"),
                                     {FileDiff{QStringLiteral("src/parser.c"), diffFixture, 4, 3, {}},
                                      FileDiff{QStringLiteral("tests/fuzz/corpus/parser/seed-0001.txt"), {}, 12, {}, QStringLiteral("added")},
                                      FileDiff{QStringLiteral("scripts/old-fuzz.sh"), {}, {}, 40, QStringLiteral("deleted")}},
                                     QStringLiteral("git")};
    links.on(QStringLiteral("changes"), QList<Wire::Event>{changes, Wire::Event::done()});
    Wire::Event file(Wire::EventKind::file);
    QString source;
    for (int i = 1; i <= 60; ++i)
        source += QStringLiteral("static int step_%1(struct parser *p) { return read_token(p) + %1; }\n").arg(i);
    file.file = FileContent{QStringLiteral("src/parser.c"), source.size(), source, {}, {}, QStringLiteral("v1")};
    links.on(QStringLiteral("file"), QList<Wire::Event>{file, Wire::Event::done()});
    // The project's tree and index for the Files tab.
    links.on(QStringLiteral("files"), [](const Wire::Request &request) {
        // Takes the name from the part of the path after the last slash: "src/lexer.c" is shown as
        // "lexer.c". A folder gets no size, and a file is given 2048 bytes.
        const auto entry = [](const QString &path, bool folder, std::optional<QString> status = {},
                              std::optional<bool> ignored = {}) {
            return FileEntry{path, path.section(u'/', -1), folder, folder ? std::nullopt : std::optional<qint64>(2048),
                             ignored, std::move(status)};
        };
        Wire::Event listing(Wire::EventKind::files);
        // The answer depends on the folder asked for. No path or an empty one means the project's
        // root, "src" has three files, "tests" is left unfinished, and any other folder, such as
        // "build", is empty.
        if (request.path.value_or(QString()).isEmpty())
            listing.entries = QList<FileEntry>{entry(QStringLiteral("build"), true, {}, true), entry(QStringLiteral("src"), true),
                                               entry(QStringLiteral("tests"), true), entry(QStringLiteral("README.md"), false),
                                               entry(QStringLiteral("CMakeLists.txt"), false, QStringLiteral("modified"))};
        else if (request.path == QStringLiteral("src"))
            listing.entries = QList<FileEntry>{entry(QStringLiteral("src/lexer.c"), false),
                                               entry(QStringLiteral("src/parser.c"), false, QStringLiteral("modified")),
                                               entry(QStringLiteral("src/parser.h"), false)};
        else if (request.path == QStringLiteral("tests"))
            return test::ScriptedLinks::Script{{}, true}; // still being listed: its row's spinner
        else
            listing.entries = QList<FileEntry>{};
        return test::ScriptedLinks::Script{{{listing}, {Wire::Event::done()}}};
    });
    // A flat list of paths without folders, for the search. Four of the seven contain "pars",
    // which is what the search picture types.
    Wire::Event index(Wire::EventKind::filesIndex);
    index.paths = QStringList{QStringLiteral("README.md"), QStringLiteral("CMakeLists.txt"), QStringLiteral("src/lexer.c"),
                              QStringLiteral("src/parser.c"), QStringLiteral("src/parser.h"),
                              QStringLiteral("tests/fuzz/corpus/parser/seed-0001.txt"), QStringLiteral("tests/parser_test.c")};
    links.on(QStringLiteral("files.index"), QList<Wire::Event>{index, Wire::Event::done()});
    const MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    TurnController turn({QStringLiteral("p1"), QStringLiteral("s1"), makeLink, nullptr, [now] { return now; }, nullptr});
    turn.watch();
    test::settleEvents();
    // The scripted conversation already waits for a permission, so with this question the
    // approvals tab has two things to show. The stream is there because watch was called and
    // settled first.
    links.openStreams(QStringLiteral("watch")).constFirst()->push(test::fixtureQuestion());
    test::settleEvents();

    InspectorPane pane(turn, makeLink, InspectorTab::changes);
    pane.resize(400, 760);
    pane.show();
    test::settleEvents();
    // The file chosen in the list is marked; its diff shows below.
    pane.changesPane()->model().select(QStringLiteral("src/parser.c"));
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-changes") + suffix);
    pane.model().setTab(InspectorTab::plan);
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-plan") + suffix);
    pane.model().setTab(InspectorTab::approvals);
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-approvals") + suffix);
    // The Files tab: the tree with a folder open, then quick open, then a file and its editing.
    pane.model().setTab(InspectorTab::files);
    test::settleEvents();
    // Opens two folders: "src" gets its files, while "tests" stays as it is during loading,
    // because its scripted answer never ends.
    pane.fileBrowser().toggle(QStringLiteral("src"));
    pane.fileBrowser().toggle(QStringLiteral("tests"));
    pane.fileBrowser().setSelection(QStringLiteral("src/parser.c"));
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-files-tree") + suffix);
    // The results must be there before the highlight can be moved down by one, hence the settle
    // between the two calls.
    pane.filesPane()->model().setQuery(QStringLiteral("pars"));
    test::settleEvents();
    pane.filesPane()->model().moveHighlight(1);
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-files-search") + suffix);
    // Ends the search before a file is opened, so the next picture does not have the query still
    // in the field.
    pane.filesPane()->model().setQuery(QString());
    pane.openFile({QStringLiteral("src/parser.c"), 24});
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-files") + suffix);
    pane.fileBrowser().startEditing();
    // The draft is the file's text with one line added at the top, so it differs from what was
    // loaded and counts as an edit.
    pane.fileBrowser().setDraft(QStringLiteral("// Reads one token ahead.\n") + source);
    test::settleEvents();
    shooter.save(pane, QStringLiteral("inspector-files-editing") + suffix);
    // The draft is dropped before the file is closed, so there is nothing unsaved at that moment.
    pane.fileBrowser().discardEdits();
    pane.fileBrowser().close();

    test::ScriptedLinks quiet;
    // A watch stream that stays open and brings nothing: the conversation has neither a permission
    // nor a question waiting.
    quiet.on(QStringLiteral("watch"), test::ScriptedLinks::Script{{}, true});
    TurnController idle({QStringLiteral("p1"), QStringLiteral("s1"), quiet.maker(LinkTarget::local(QByteArray(32, 'k'))),
                         nullptr, [now] { return now; }, nullptr});
    InspectorPane empty(idle, quiet.maker(LinkTarget::local(QByteArray(32, 'k'))), InspectorTab::approvals);
    empty.resize(400, 420);
    empty.show();
    test::settleEvents();
    shooter.save(empty, QStringLiteral("inspector-nothing-waiting") + suffix);

    // The Files tab's search over an index the Mac could not give.
    test::ScriptedLinks failing;
    Wire::Event listing(Wire::EventKind::files);
    listing.entries = QList<FileEntry>{FileEntry{QStringLiteral("README.md"), QStringLiteral("README.md"), false, {}, {}, {}}};
    // The tree itself can be listed here; the index fails and with it the search, which shows that
    // the two are asked for separately.
    failing.on(QStringLiteral("files"), QList<Wire::Event>{listing, Wire::Event::done()});
    failing.on(QStringLiteral("files.index"),
               QList<Wire::Event>{test::ScriptedLinks::event(QStringLiteral("failed"), QStringLiteral("The Mac didn't answer.")),
                                  Wire::Event::done()});
    FileBrowser browser(QStringLiteral("/Users/dev/parser"), failing.maker(LinkTarget::local(QByteArray(32, 'k'))));
    FilesPane files(browser, nullptr, nullptr);
    files.resize(400, 420);
    files.show();
    // There is no inspector around this pane to tell it that it has come into view, so the call is
    // made by hand, before the search.
    files.model().shown();
    files.model().setQuery(QStringLiteral("pars"));
    test::settleEvents();
    shooter.save(files, QStringLiteral("inspector-files-search-failed") + suffix);
}

// Waits, with the events flowing, until `done` holds or a few seconds have passed.
void settleUntil(const std::function<bool()> &done)
{
    // The limit is 20 seconds, and reaching it is not reported. A caller for whom it matters has
    // to ask its condition again afterwards, as shootMedia does. The condition is tried first, so
    // when it already holds the wait costs nothing beyond the final settling.
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    test::settleEvents();
}

// Makes a complete WAV file in memory: 16,000 samples of two bytes are 32,000 bytes of sound
// behind a header of 44.
QByteArray wavTone()
{
    // Two seconds of a quiet tone, 8 kHz mono 16-bit.
    const int rate = 8000, samples = rate * 2;
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // QDataStream writes the high byte first unless told otherwise, and the numbers in a WAV file
    // have the low byte first. It must be set before the first number goes out.
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The size that follows "RIFF" leaves out the first eight bytes of the file: 36 + 32,000 =
    // 32,036 for a file of 32,044.
    out << quint32(36 + samples * 2);
    // Raw writing puts down just these characters. The stream operator would add a length in front
    // and a zero at the end and break the layout.
    out.writeRawData("WAVEfmt ", 8);
    // The format block: 16 bytes long, plain PCM, one channel, 8,000 samples a second, 16,000
    // bytes a second, two bytes a sample, 16 bits. The fifth value must stay the rate times the
    // sample's size if the rate is changed.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (int i = 0; i < samples; ++i)
        out << qint16(3000 * std::sin(i * 2 * M_PI * 440 / rate));
    return data;
}

// A video of `frames` numbered frames, five a second: Motion JPEG in an AVI file, which the
// system's player reads without any codec beyond JPEG.
QByteArray mjpegClip(int frames)
{
    // Draws and encodes the frames first and then builds the file from the inside out, because
    // each part of an AVI file begins with the size of what it contains. The header and the index
    // therefore follow once the pictures are known.
    const int width = 320, height = 180, rate = 5;
    QList<QByteArray> jpegs;
    for (int i = 0; i < frames; ++i) {
        QImage frame(width, height, QImage::Format_RGB32);
        // Each frame has another hue, 12 degrees on, so that a change of picture can be told from
        // the pixels. The remainder keeps it within the 0 to 359 that fromHsv takes: frame 13 has
        // 356, frame 14 has 368 - 360 = 8.
        frame.fill(QColor::fromHsv((200 + i * 12) % 360, 150, 200));
        QPainter painter(&frame);
        painter.setPen(Qt::white);
        QFont big = painter.font();
        big.setPixelSize(40);
        painter.setFont(big);
        painter.drawText(frame.rect(), Qt::AlignCenter, QStringLiteral("Frame %1").arg(i + 1));
        painter.end();
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        frame.save(&buffer, "JPG", 85);
        // Parts of a RIFF file start at even offsets. The zero is added before the size is taken
        // and so is counted in it; a picture of 4,321 bytes becomes one of 4,322. It follows the
        // end mark of the JPEG, so the picture itself is unchanged.
        if (jpeg.size() % 2)
            jpeg.append('\0');
        jpegs.append(jpeg);
    }
    // Four bytes with the lowest first, whatever the machine's own order: 200,000, which is
    // 0x00030D40, comes out as 40 0D 03 00.
    const auto le32 = [](quint32 v) -> QByteArray {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char((v >> (8 * i)) & 0xFF);
        return b;
    };
    const auto le16 = [](quint16 v) -> QByteArray { return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char(v >> 8)); };
    // A four-letter id, the size and the data. It adds no filler after an odd size, so the data
    // handed to it must have an even length, which the padding of the pictures and the fixed
    // headers provide.
    const auto chunk = [&](const char *id, const QByteArray &data) -> QByteArray { return QByteArray(id, 4) + le32(quint32(data.size())) + data; };
    // A list is a chunk named "LIST" whose data begins with its type, so the four letters of the
    // type are counted in its size.
    const auto list = [&](const char *type, const QByteArray &data) -> QByteArray { return chunk("LIST", QByteArray(type, 4) + data); };
    // The size of the biggest picture tells a player how large a buffer it needs, and times the
    // rate it gives the most bytes in a second.
    quint32 largest = 0;
    for (const QByteArray &jpeg : jpegs)
        largest = std::max(largest, quint32(jpeg.size()));
    // The main header, 56 bytes: 200,000 microseconds a frame, the most bytes a second, the flag
    // for an index at the end, the number of frames, one stream, the buffer size and the picture's
    // size. The 16 zero bytes are reserved.
    QByteArray avih = le32(1000000 / rate) + le32(largest * rate) + le32(0) + le32(0x10) + le32(quint32(frames)) + le32(0)
                      + le32(1) + le32(largest) + le32(width) + le32(height) + QByteArray(16, '\0');
    // The stream's header, also 56 bytes. The rate is a fraction, 5 over the 1 before it, so the
    // length below is counted in frames. The -1 leaves the quality to the decoder, and the last
    // four numbers are the picture's rectangle.
    QByteArray strh = QByteArray("vidsMJPG", 8) + le32(0) + le16(0) + le16(0) + le32(0) + le32(1) + le32(rate) + le32(0)
                      + le32(quint32(frames)) + le32(largest) + le32(quint32(-1)) + le32(0) + le16(0) + le16(0) + le16(width)
                      + le16(height);
    // The picture format as a bitmap header of 40 bytes, the length it starts with: 320 by 180,
    // one plane, 24 bits, compressed as MJPG. The size given is that of an unpacked picture,
    // 172,800 bytes.
    QByteArray strf = le32(40) + le32(width) + le32(height) + le16(1) + le16(24) + QByteArray("MJPG", 4)
                      + le32(width * height * 3) + QByteArray(16, '\0');
    QByteArray movi;
    QByteArray index;
    for (const QByteArray &jpeg : jpegs) {
        // An entry has to be made before its picture is added, since movi's present length is the
        // picture's offset. It counts from the list's type word, hence the 4: the first picture is
        // at 4, and after one of 1,000 bytes the next is at 4 + 1,008 = 1,012. The 0x10 marks a
        // frame that needs no other to be decoded, which holds for every JPEG.
        index += QByteArray("00dc", 4) + le32(0x10) + le32(quint32(4 + movi.size())) + le32(quint32(jpeg.size()));
        movi += chunk("00dc", jpeg);
    }
    // The headers, the pictures and the index, in that order. The index needs no correction
    // afterwards, because its offsets count from within the list of pictures.
    const QByteArray body = QByteArray("AVI ", 4) + list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)))
                            + list("movi", movi) + chunk("idx1", index);
    return chunk("RIFF", body);
}

// A Markdown file whose code block and table are wider than the pane, its code scrolled along.
void shootMarkdown(Shooter &shooter, const QString &suffix, const MarkdownText::Context &markdown)
{
    QString text = QStringLiteral("# Parser notes\n\nThe tokenizer reads **one token ahead**; see `read_token` and the "
                                  "[grammar](https://example.com/grammar). ![diagram of the stages](stages.png)\n\n```\n");
    for (int i = 1; i <= 4; ++i)
        text += QStringLiteral("let stage_%1 = pipeline.stage(%1).with_lookahead(1).with_recovery(Recovery::SkipToSemicolon).build();\n").arg(i);
    text += QStringLiteral("```\n\n| Stage | Input | Output | Notes |\n|---|---|---|---|\n"
                           "| lex | bytes | tokens | keeps byte offsets for every token so errors can point at columns |\n"
                           "| parse | tokens | tree | recovers at the next semicolon and records what it skipped |\n\n"
                           "- Errors carry their span.\n- Recovery never loops.\n");
    FileViewer viewer;
    viewer.resize(520, 420);
    viewer.show();
    // No draft and no line to go to. Whether the look is dark is read off the background colour,
    // whose lightness lies under 128 of 255 in a dark one, so no flag has to be passed to this
    // function.
    viewer.display({QStringLiteral("docs/NOTES.md"), text.size(), text, {}, {}, QStringLiteral("v1")}, false, std::nullopt,
                   nullptr, markdown, markdown.background.lightness() < 128);
    test::settleEvents();
    // The code block comes before the table in the text, so it is the first box. Without any box
    // the picture is taken unscrolled; a value beyond the end of the bar would be cut to its
    // maximum.
    if (!viewer.markdown()->boxes().isEmpty())
        viewer.markdown()->boxes().constFirst()->horizontalScrollBar()->setValue(160);
    shooter.save(viewer, QStringLiteral("file-markdown-code-scrolled") + suffix);
}

// One viewer through "Preview unavailable.", an SVG drawing and an HTML page: each shows as it
// comes, and the window stays where it was when the first web view appeared in it.
void shootWebSequence(Shooter &shooter, const QString &suffix, bool dark, const QString &svg, const QString &html)
{
    // One viewer goes through all the files here, unlike in shootFileViewer, where each has its
    // own: what is checked is the change from one kind of preview to the next within a window.
    const MarkdownText::Context markdown;
    FileViewer viewer;
    viewer.resize(520, 420);
    viewer.show();
    // A plain text file comes first, so the window is open and settled before anything calls for a
    // web view.
    viewer.display({QStringLiteral("notes.txt"), 2, QStringLiteral("hi"), {}, {}, {}}, false, std::nullopt, nullptr, markdown, dark);
    test::settleEvents();
    // The window is never made anew for the engine's first page (it would show black meanwhile),
    // and stays where it was, as large.
    const QRect placed = viewer.geometry();
    // Qt gives a window another native handle when it has to make it again, so comparing this one
    // at the end shows whether that happened, even if the place and size are the same.
    const WId native = viewer.winId();
    // 819,200 quotation marks, each of which grows to three characters when percent-encoded:
    // 2,457,600 in all, more than the 2 MB that QWebEngineView's setHtml can show.
    const QString tooLong = QStringLiteral("<p>") + QString(800 * 1024, u'"') + QStringLiteral("</p>");
    const struct {
        QString path, text, name;
    } pages[] = {{QStringLiteral("big.html"), tooLong, QStringLiteral("file-web-unavailable")},
                 {QStringLiteral("assets/badge.svg"), svg, QStringLiteral("file-svg-after-unavailable")},
                 {QStringLiteral("docs/notes.html"), html, QStringLiteral("file-html-after-svg")}};
    for (const auto &page : pages) {
        viewer.display({page.path, page.text.size(), page.text, {}, {}, {}}, false, std::nullopt, nullptr, markdown, dark);
        // Made after display, when the viewer has its web view, and before the event loop runs
        // again. The result of the wait is not looked at: if no signal comes within 20 seconds,
        // the picture is taken all the same and its own check decides.
        QSignalSpy loaded(viewer.web(), &WebFileView::loaded);
        loaded.wait(20000);
        // The engine's compositor draws the page a moment after it loaded; until then the
        // screen shows the page before.
        QDeadlineTimer later(2000);
        // Always the full two seconds. The page before would pass saveFromScreen's test for more
        // than one colour just as well, so that test cannot tell when the new page has replaced
        // it.
        while (!later.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        shooter.saveFromScreen(viewer, page.name + suffix, true);
    }
    // Compared after all three pages, so a move by any of them is found. A difference is reported
    // and makes the run fail, but the pictures are kept.
    if (viewer.geometry() != placed) {
        complain(QStringLiteral("the window moved when its first web preview appeared"));
        shooter.fail();
    }
    if (viewer.winId() != native) {
        complain(QStringLiteral("the window was made anew when its first web preview appeared"));
        shooter.fail();
    }
}

// Waits until the clip's player reports a position past `seconds`.
// Waits until the clip's player reports a position past `seconds`, or, for a video, until its
// picture has moved on from the one shown before it played: on a busy machine the pictures come
// on time while the position the player reports lags.
bool playedPast(MediaFileView &media, double seconds, const QImage &before = {})
{
    // Either sign will do. The picture is compared only when one from before was given; for sound
    // it is null, and the position decides alone, without asking for a picture that a sound file
    // does not have.
    const auto played = [&] {
        return media.clip().position() >= seconds || (!before.isNull() && media.picture()->grab().toImage() != before);
    };
    QDeadlineTimer deadline(15000);
    while (!played() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asks once more instead of returning whether time ran out, so a clip that got there in the
    // last round still counts as played.
    return played();
}

// A video resting on its first frame, then audio and video playing.
void shootMedia(Shooter &shooter, const QString &suffix, const MarkdownText::Context &markdown, bool dark, const QByteArray &wav)
{
    // 25 frames at five a second last five seconds, so the clip is still running when the mark of
    // 0.6 seconds, its fourth frame, has been passed.
    const QByteArray clip = mjpegClip(25);
    const struct {
        QString path;
        QByteArray data;
        QString name;
    } files[] = {{QStringLiteral("assets/chime.wav"), wav, QStringLiteral("file-audio-playing")},
                 // Named as a kind the viewer plays as video; the player finds the container by
                 // its content.
                 {QStringLiteral("assets/intro.mov"), clip, QStringLiteral("file-video")}};
    for (const auto &file : files) {
        FileViewer viewer;
        viewer.resize(520, 420);
        viewer.show();
        viewer.display({file.path, file.data.size(), {}, file.data, {}, {}}, false, std::nullopt, nullptr, markdown, dark);
        // A clip that failed ends the wait as well as one that has a player, so a missing decoder
        // does not cost the full 20 seconds. The media view is tested first, as the viewer may not
        // have one yet.
        settleUntil([&] { return viewer.media() && (viewer.media()->clip().player() || viewer.media()->clip().failed()); });
        // The wait does not say how it ended, so the player is asked for again. Without one this
        // file is given up and the next is tried.
        if (!viewer.media() || !viewer.media()->clip().player()) {
            complain(file.path + QStringLiteral(" could not be played"));
            shooter.fail();
            continue;
        }
        MediaFileView &media = *viewer.media();
        const bool video = file.path.endsWith(QStringLiteral(".mov"));
        if (video) {
            // Paused on its first frame before anyone plays it.
            settleUntil([&] { return media.picture()->hasPicture(); });
            if (!media.picture()->hasPicture()) {
                complain(QStringLiteral("the video showed no first frame before it played"));
                shooter.fail();
                continue;
            }
            shooter.save(viewer, file.name + suffix);
        }
        // Taken before the click, so that playedPast has the still frame to compare with. For
        // sound it stays null, which limits that comparison to the position.
        const QImage resting = video ? media.picture()->grab().toImage() : QImage();
        media.playButton()->click();
        // Not (yet) a failure: on a busy machine a video may rest on its first picture after
        // play for longer than the wait, while it plays on a quiet one.
        if (!playedPast(media, 0.6, resting))
            complain(file.path + QStringLiteral(" did not play"));
        // A video has two files, resting and playing, and needs a second name here. The sound's
        // name already says that it is playing.
        shooter.save(viewer, (video ? QStringLiteral("file-video-playing") : file.name) + suffix);
    }
}

// The file viewer's presentations, one file each.
void shootFileViewer(Shooter &shooter, const QString &suffix, bool dark)
{
    // The colours for rendered Markdown are resolved for this look once and passed to every viewer
    // below.
    MarkdownText::Context markdown;
    markdown.text = DesignColors::text.resolve(dark);
    markdown.background = DesignColors::background.resolve(dark);
    markdown.link = DesignColors::accent.resolve(dark);
    QString source;
    for (int i = 1; i <= 320; ++i)
        source += QStringLiteral("static int step_%1(struct parser *p) { return read_token(p) + %1; } // stage %1\n").arg(i);
    // Shows one file in a viewer of its own and pictures it when `ready` says so. Without `ready`
    // a single settling is enough. If `ready` still does not hold after 20 seconds, the picture is
    // taken as it is, and nothing is reported, so a picture that looks unfinished can mean a
    // timeout.
    const auto shoot = [&](const FileContent &content, const QString &name, std::optional<int> line = std::nullopt,
                           std::optional<QString> draft = std::nullopt, const std::function<bool(FileViewer &)> &ready = {}) {
        // A draft as the file browser keeps one: a document the code view edits in place.
        std::shared_ptr<QTextDocument> document;
        if (draft) {
            document = std::make_shared<QTextDocument>();
            // A QPlainTextEdit accepts only a document with this kind of layout, so it is set
            // before the text is put in. The document owns the layout.
            document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
            document->setPlainText(*draft);
        }
        FileViewer viewer;
        viewer.resize(520, 420);
        viewer.show();
        viewer.display(content, false, line, document, markdown, dark);
        settleUntil([&] { return !ready || ready(viewer); });
        // A web page is drawn by the engine's compositor, which a widget grab does not see.
        if (viewer.web() && viewer.current() == viewer.web())
            shooter.saveFromScreen(viewer, name + suffix);
        else
            shooter.save(viewer, name + suffix);
    };
    // Makes a test for `ready`: the code view has been coloured at least this many times. The
    // number is captured by value, because the test is used after this call has returned.
    const auto coloured = [](int times) { return [times](FileViewer &v) { return v.code()->colourings() >= times; }; };
    shoot({QStringLiteral("src/parser.cpp"), source.size(), source, {}, {}, QStringLiteral("v1")},
          QStringLiteral("file-code-line-40"), 40, std::nullopt, coloured(1));
    shoot({QStringLiteral("src/parser.cpp"), source.size(), source, {}, {}, QStringLiteral("v1")},
          QStringLiteral("file-code-editing"), std::nullopt, QStringLiteral("// Reads one token ahead.\n") + source, coloured(1));
    // The stated size is that of the whole file, 5,200,000 bytes, while the text holds its first
    // 2,048 characters and is marked as cut.
    shoot({QStringLiteral("logs/build.log"), 5200000, source.left(2048), {}, true, {}}, QStringLiteral("file-truncated"));

    // A page that asks a local server for a picture: the server sees nothing and the picture stays missing.
    QTcpServer server;
    // No port is named, so the system picks a free one. The server must be listening before the
    // page is put together, as the page carries that port in the picture's address.
    server.listen(QHostAddress::LocalHost);
    int requests = 0;
    // Counts connections rather than complete requests: a bare attempt to fetch the picture is
    // enough to be noticed. Each is closed without an answer.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++requests;
            socket->close();
        }
    });
    const QString html = QStringLiteral("<html><body style=\"font-family:sans-serif;color:%2\"><h2>Release notes</h2>"
                                        "<p>The picture below comes from a server and stays missing:</p>"
                                        "<img src=\"http://127.0.0.1:%1/remote.png\" alt=\"remote picture\" width=\"200\" height=\"80\">"
                                        "<p><a href=\"https://example.com\">A link to the web</a></p></body></html>")
                             .arg(server.serverPort())
                             .arg(dark ? QStringLiteral("#eee") : QStringLiteral("#222"));
    // An empty address or a null title means that the engine has not got to the page yet. The view
    // is looked up anew each time, since the viewer makes it when it needs one.
    const auto webLoaded = [](FileViewer &v) {
        const auto *view = v.web() ? qobject_cast<QWebEngineView *>(v.web()->engineView()) : nullptr;
        return view && !view->url().isEmpty() && !view->title().isNull();
    };
    // Loaded, then a moment for the engine's compositor to draw it.
    const auto webShown = [&](FileViewer &v) {
        // Gives the engine up to a second and a half of events each time it is asked, before
        // looking, so that a page already loaded still gets time to be drawn.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1500);
        return webLoaded(v);
    };
    shoot({QStringLiteral("docs/notes.html"), html.size(), html, {}, {}, QStringLiteral("v1")}, QStringLiteral("file-html"),
          std::nullopt, std::nullopt, webShown);
    // Judged after the page has been shown and pictured, when a request for the picture would have
    // arrived. A single one makes the run fail.
    if (requests != 0) {
        complain(QStringLiteral("the HTML preview reached the server %1 times").arg(requests));
        shooter.fail();
    }
    const QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 80\" width=\"240\" height=\"160\">"
                                       "<rect x=\"4\" y=\"4\" width=\"112\" height=\"72\" rx=\"12\" fill=\"#D97757\"/>"
                                       "<circle cx=\"60\" cy=\"40\" r=\"22\" fill=\"#FAF9F5\"/></svg>");
    shoot({QStringLiteral("assets/badge.svg"), svg.size(), svg, {}, {}, QStringLiteral("v1")}, QStringLiteral("file-svg"),
          std::nullopt, std::nullopt, webShown);

    // A page and a drawing that set no colours of their own: readable in the window's scheme.
    const QString plain = QStringLiteral("<h2>Plain page</h2><p>This page sets no colours of its own: its text takes the "
                                         "window's, light or dark.</p><ul><li>A list item</li><li><code>code()</code> and "
                                         "<b>bold</b></li></ul><p><a href=\"https://example.com\">A link</a></p>");
    shoot({QStringLiteral("docs/plain.html"), plain.size(), plain, {}, {}, QStringLiteral("v1")}, QStringLiteral("file-html-plain"),
          std::nullopt, std::nullopt, webShown);
    const QString plainSvg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"260\" height=\"120\">"
                                            "<rect x=\"10\" y=\"10\" width=\"60\" height=\"60\" rx=\"8\"/>"
                                            "<text x=\"90\" y=\"48\" font-family=\"sans-serif\" font-size=\"20\">No fill</text></svg>");
    shoot({QStringLiteral("assets/plain.svg"), plainSvg.size(), plainSvg, {}, {}, QStringLiteral("v1")}, QStringLiteral("file-svg-plain"),
          std::nullopt, std::nullopt, webShown);

    // The block is there for its end: the painter finishes the page, the writer then completes the
    // file, and the buffer goes last. Read any earlier, the bytes would not be a whole PDF.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        // The page size has to be set before the painter starts, because the first page is begun
        // with it and the drawing below is measured by it.
        writer.setPageSize(QPageSize(QPageSize::A5));
        QPainter painter(&writer);
        QFont title = painter.font();
        title.setPointSize(20);
        painter.setFont(title);
        painter.drawText(QRect(0, 0, writer.width(), writer.height() / 4), Qt::AlignCenter, QStringLiteral("Parser design"));
        painter.drawRect(QRect(writer.width() / 8, writer.height() / 3, writer.width() * 3 / 4, writer.height() / 3));
    }
    shoot({QStringLiteral("docs/design.pdf"), pdf.size(), {}, pdf, {}, {}}, QStringLiteral("file-pdf"), std::nullopt,
          std::nullopt, [](FileViewer &v) {
              // Drawn on the view's own thread some time after the pages are counted.
              if (!v.pdf() || v.pdf()->pageCount() == 0)
                  return false;
              // Pictures the PDF view on each round and looks at every second pixel in both
              // directions. The first one with a grey value under 100 ends the wait; otherwise it
              // goes on until settleUntil gives up.
              const QImage shown = v.pdf()->grab().toImage();
              for (int y = 0; y < shown.height(); y += 2) {
                  for (int x = 0; x < shown.width(); x += 2) {
                      if (qGray(shown.pixel(x, y)) < 100)
                          return true;
                  }
              }
              return false;
          });

    QImage picture(360, 200, QImage::Format_ARGB32);
    picture.fill(QColor(0x3D, 0x9A, 0x57));
    {
        QPainter painter(&picture);
        painter.setBrush(QColor(0xFA, 0xF9, 0xF5));
        painter.drawEllipse(QPoint(180, 100), 70, 70);
    }
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
    }
    shoot({QStringLiteral("assets/logo.png"), png.size(), {}, png, {}, {}}, QStringLiteral("file-image"));
    const QByteArray wav = wavTone();
    // Here the player is made but not started, unlike in shootMedia. A failure ends the wait too
    // and is pictured as it looks.
    shoot({QStringLiteral("assets/chime.wav"), wav.size(), {}, wav, {}, {}}, QStringLiteral("file-audio"), std::nullopt,
          std::nullopt, [](FileViewer &v) { return v.media() && (v.media()->clip().player() || v.media()->clip().failed()); });
    // The size given, 81,234, is what the viewer has to go by; just 16 bytes of the content come
    // with it.
    shoot({QStringLiteral("bin/tool"), 81234, {}, QByteArray(16, '\0'), {}, {}}, QStringLiteral("file-binary"));
    shootMarkdown(shooter, suffix, markdown);
    shootWebSequence(shooter, suffix, dark, svg, html);
    shootMedia(shooter, suffix, markdown, dark, wav);
}


// The model sources page: empty, with rows in each status and both banners, a failure, a check
// under way; the editor new, editing (its key masked), refused and after a test; the review
// sheet with its cards, a block's preview (its key masked) and a failed apply; the removal.
void shootModelSources(Shooter &shooter, const QString &suffix)
{
    // A folder that goes with the function: the page gets a path in it, so a real opencode.json on
    // this machine is neither read nor written.
    QTemporaryDir home;
    const QString configPath = home.filePath(QStringLiteral("opencode/opencode.json"));
    // Times such as 15:42 read the same everywhere, because neither the machine's locale nor its
    // zone is asked.
    const ModelSourcesModel::Options look{QLocale(QStringLiteral("en_US")), QTimeZone::utc()};
    const Date checked = Date::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(15, 42), Qt::UTC));

    // Three sources that differ in what is filled in: this one has a name, a key and the result of
    // a check, the studio has no name, and the proxy is switched off, was never checked and has an
    // address long enough to test the row's width.
    ModelSource home1;
    home1.id = QStringLiteral("A1");
    home1.providerID = QStringLiteral("vllm");
    home1.name = QStringLiteral("vLLM (home)");
    home1.baseURL = QStringLiteral("http://gpu.lan:8000/v1");
    home1.apiKey = QStringLiteral("sk-home-2");
    home1.lastChecked = checked;
    home1.lastModelCount = 12;
    ModelSource studio;
    studio.id = QStringLiteral("B2");
    studio.providerID = QStringLiteral("lmstudio");
    studio.baseURL = QStringLiteral("http://127.0.0.1:1234/v1");
    studio.lastChecked = checked;
    studio.lastModelCount = 4;
    ModelSource proxy;
    proxy.id = QStringLiteral("C3");
    proxy.providerID = QStringLiteral("proxy");
    proxy.name = QStringLiteral("Team proxy");
    proxy.baseURL = QStringLiteral("https://llm-gateway.internal.example.com/openai/deployments/shared/v1");
    proxy.enabled = false;

    // Plans as the planner makes them: a new provider for the home server, and the studio
    // dropping a model and gaining another.
    auto discovered = [](const char *id, std::optional<qint64> context, bool reasoning = false) {
        // The context limit stays empty when the endpoint gives none, and reasoning is set only
        // when true, so for other models it is unknown and not false.
        DiscoveredModel m;
        m.id = QString::fromLatin1(id);
        m.contextLimit = context;
        if (reasoning)
            m.reasoning = true;
        return m;
    };
    // No block exists yet for this provider, hence the nullopt: the plan adds it whole, with both
    // models.
    const ModelSyncPlan fresh = ModelCatalogSync::plan(
        home1, {discovered("qwen2.5-coder-32b", 32768), discovered("deepseek-r1-distill", 131072, true)}, std::nullopt);
    // The provider as it already stands in the configuration, with three models. Against what is
    // discovered below, "phi-3-mini" is missing, "mistral-nemo" is new, and "llama-3.1-8b" has a
    // context of 8,192 here and 131,072 there.
    const QJsonObject studioBlock{
        {QStringLiteral("npm"), QStringLiteral("@ai-sdk/openai-compatible")},
        {QStringLiteral("name"), QStringLiteral("lmstudio")},
        {QStringLiteral("options"), QJsonObject{{QStringLiteral("baseURL"), studio.baseURL}, {QStringLiteral("apiKey"), QStringLiteral("none")}}},
        {QStringLiteral("models"), QJsonObject{{QStringLiteral("llama-3.1-8b"), QJsonObject{{QStringLiteral("name"), QStringLiteral("llama-3.1-8b")},
                                                                                          {QStringLiteral("limit"), QJsonObject{{QStringLiteral("context"), 8192}, {QStringLiteral("output"), 4096}}}}},
                                               {QStringLiteral("phi-3-mini"), QJsonObject{{QStringLiteral("name"), QStringLiteral("phi-3-mini")}}},
                                               {QStringLiteral("gemma-2-9b"), QJsonObject{{QStringLiteral("name"), QStringLiteral("gemma-2-9b")}}}}}};
    const ModelSyncPlan studioPlan = ModelCatalogSync::plan(
        studio, {discovered("llama-3.1-8b", 131072), discovered("gemma-2-9b", std::nullopt), discovered("mistral-nemo", 128000)},
        studioBlock);

    const struct {
        const char *name;
        QList<ModelSource> sources;
        QList<ModelSyncPlan> plans;
        bool restart;
        std::optional<QString> problem;
        bool checking;
    } states[] = {
        {"models-empty", {}, {}, false, std::nullopt, false},
        {"models-rows", {home1, studio, proxy}, {}, false, std::nullopt, false},
        {"models-banner", {home1, studio, proxy}, {fresh, studioPlan}, true, std::nullopt, false},
        {"models-failed", {home1, studio, proxy}, {}, false,
         QStringLiteral("opencode.json isn't valid JSON: unterminated object at offset 214."), false},
        {"models-checking", {home1, studio, proxy}, {}, false, std::nullopt, true},
    };
    for (const auto &state : states) {
        // A new store for each state, filled completely before the page is made from it, so
        // nothing carries over and the page starts out in the state it is pictured in.
        test::FakeModelSources store;
        store.path = configPath;
        store.list = state.sources;
        store.plans = state.plans;
        store.restart = state.restart;
        store.failure = state.problem;
        store.isChecking = state.checking;
        if (!state.sources.isEmpty())
            store.last = checked;
        // The second source is the studio. Its row gets an error of its own besides the problem
        // shown for the whole page. The index is valid because this state has three sources.
        if (std::string_view(state.name) == "models-failed")
            store.list[1].lastError = QStringLiteral("The endpoint answered HTTP 401.");
        // An empty opencode.jsonc beside the expected opencode.json brings up the second banner.
        // Opening for writing creates it, and the folder has to be made first.
        if (std::string_view(state.name) == "models-banner") {
            QDir().mkpath(home.filePath(QStringLiteral("opencode")));
            QFile jsonc(home.filePath(QStringLiteral("opencode/opencode.jsonc")));
            jsonc.open(QIODevice::WriteOnly);
        } else {
            // The folder is shared by all the states, so the file left by "models-banner" has to
            // go before the later ones. Where it does not exist the call does nothing.
            QFile::remove(home.filePath(QStringLiteral("opencode/opencode.jsonc")));
        }
        ModelSourcesPage page(store, look);
        page.resize(900, 760);
        page.show();
        settle();
        shooter.save(page, QLatin1StringView(state.name) + suffix);
        if (std::string_view(state.name) == "models-rows") {
            page.model().askToRemove(QStringLiteral("A1"));
            settle();
            if (page.confirmation())
                shooter.save(*page.confirmation(), QStringLiteral("models-remove") + suffix);
            page.model().dismissRemove();
            delete page.confirmation();
        }
        // Only this state has plans to review.
        if (std::string_view(state.name) != "models-banner")
            continue;
        page.model().review();
        settle();
        if (ModelSyncReviewSheet *sheet = page.reviewSheet()) {
            shooter.save(*sheet, QStringLiteral("models-review") + suffix);
            sheet->model().setShowingJSON(QStringLiteral("vllm"), true);
            settle();
            shooter.save(*sheet, QStringLiteral("models-review-json") + suffix);
            // Back from the text to the card before the failure, so the last picture of the sheet
            // differs from the first in the error alone.
            sheet->model().setShowingJSON(QStringLiteral("vllm"), false);
            // Set before apply is called, so that the attempt fails and the sheet stays open with
            // the reason.
            store.applyFailure = QStringLiteral("opencode.json isn't valid JSON: unterminated object at offset 214.");
            store.turns = 1;
            sheet->model().apply();
            settle();
            shooter.save(*sheet, QStringLiteral("models-review-failed") + suffix);
            sheet->reject();
        }
    }

    test::FakeModelSources store;
    store.list = {home1};
    // Stands in for asking the endpoint: the same two models whatever the source, the second
    // without a context limit, and no network. The lambda captures nothing, so its coroutine does
    // not depend on the lambda staying alive.
    store.fetcher = [](ModelSource) -> QCoro::Task<Result<QList<DiscoveredModel>>> {
        DiscoveredModel a;
        a.id = QStringLiteral("qwen2.5-coder-32b");
        a.contextLimit = 32768;
        DiscoveredModel b;
        b.id = QStringLiteral("nomic-embed");
        co_return QList<DiscoveredModel>{a, b};
    };
    for (const auto &[source, name] : {std::pair{std::optional<ModelSource>(), "models-editor-new"},
                                       std::pair{std::optional(home1), "models-editor-edit"}}) {
        ModelSourceEditor editor(store, source);
        editor.resize(560, 460);
        editor.show();
        shooter.save(editor, QLatin1StringView(name) + suffix);
    }
    ModelSourceEditor refused(store, std::nullopt);
    // Given in the order provider id, name and address; the rest is empty. The test is started
    // before the window is shown, so the editor opens with the problem on it.
    refused.model().setFields({QStringLiteral("my vllm"), QStringLiteral("Home"), QStringLiteral("http://gpu.lan:8000/v1"), {}, {}});
    refused.model().testConnection();
    refused.resize(560, 460);
    refused.show();
    shooter.save(refused, QStringLiteral("models-editor-problem") + suffix);
    // The editor shown once its connection test has ended.
    const auto shootTested = [&](ModelSourceEditor &editor, const QString &name) {
        editor.model().testConnection();
        // The test runs as a coroutine, so its end is waited for, two seconds at most. A test that
        // does not end is reported but does not make the run fail, and the editor is pictured as
        // it stands.
        if (!QTest::qWaitFor([&] { return !editor.model().probing(); }, 2000))
            complain(QStringLiteral("the editor's test did not end (%1)").arg(name));
        editor.resize(560, 460);
        editor.show();
        shooter.save(editor, name + suffix);
    };
    ModelSourceEditor tested(store, home1);
    shootTested(tested, QStringLiteral("models-editor-tested"));
    // A first source as a new user leaves it after the test: the address typed, no provider id
    // yet, so Save is still off.
    ModelSourceEditor firstTest(store, std::nullopt);
    firstTest.model().setFields({{}, {}, QStringLiteral("http://127.0.0.1:11434/v1"), {}, {}});
    shootTested(firstTest, QStringLiteral("models-editor-tested-new"));
    // The same editor as in the picture before, now with the provider id added, so the difference
    // between the two is what that field changes.
    firstTest.model().setFields({QStringLiteral("ollama"), {}, QStringLiteral("http://127.0.0.1:11434/v1"), {}, {}});
    settle();
    shooter.save(firstTest, QStringLiteral("models-editor-ready") + suffix);
}

// Sets up the log, the engine and the application, takes every picture in the light and then in
// the dark look, and last the pictures with focus rings. It returns 2 when called wrongly or
// without a usable log, 1 when something failed on the way, and 0 otherwise.
int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: desktop_screenshots OUTPUT_FOLDER [LOG_FILE]\n");
        return 2;
    }
    // Before anything starts that writes to standard error, the web engine's processes among it.
    const QString log = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    // A log that cannot be opened ends the run before any window is made. Standard error has not
    // been touched in that case, so the message reaches the terminal.
    if (!log.isEmpty() && !sendMessagesTo(log)) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 2;
    }
    // Has to exist before the application, which is built from its arguments, and has to outlive
    // it: QApplication keeps referring to the argument count and list it was given. The folder and
    // the log are read from the original argv.
    kestrel::engines::ApplicationArguments withEngine(argc, argv);
    QApplication app(withEngine.argc(), withEngine.argv());
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // Makes missing parent folders too and accepts a folder that is already there. If it cannot be
    // made, each picture fails to save and is reported.
    QDir().mkpath(folder);
    // The same style on every desktop, and the one lightPalette takes its colours from.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // A picture shows where every animation ends.
    kestrel::Motion::setReduced(true);
    Shooter shooter(folder);
    // Both palettes are made after the application. The suffix ends up in each file name and keeps
    // the two sets apart in one folder.
    const std::pair<QPalette, QString> looks[] = {{lightPalette(), QStringLiteral("-light")},
                                                  {darkPalette(), QStringLiteral("-dark")}};
    for (const auto &[palette, suffix] : looks) {
        // Set before the windows of this round are made, so they are built with it and do not have
        // to change over while shown.
        QApplication::setPalette(palette);
        {
            // The block ends the menus' Fixture before the other pictures start, each of which
            // makes what it needs itself.
            Fixture fixture;
            shootMenus(fixture, shooter, suffix);
        }
        shootDevices(shooter, suffix);
        shootWorkspace(shooter, suffix);
        shootConversation(shooter, suffix);
        shootTranscript(shooter, suffix);
        shootPermissionModes(shooter, suffix);
        shootComposer(shooter, suffix);
        shootFirstProjectComposer(shooter, suffix);
        shootOwnerPrompt(shooter, suffix);
        shootSplitDiff(shooter, suffix);
        shootInspector(shooter, suffix);
        shootMcpServers(shooter, suffix);
        shootSchedules(shooter, suffix);
        shootModelSources(shooter, suffix);
        // Whether the look is dark is read from the suffix, so changing "-dark" in the list above
        // means changing it here as well; otherwise the viewer would get the light colours on a
        // dark palette.
        shootFileViewer(shooter, suffix, suffix == QStringLiteral("-dark"));
    }
    // Last: from here on the application's rings show wherever the keyboard goes.
    for (const auto &[palette, suffix] : looks) {
        // Set again for each look, as the loop above ended with the dark palette.
        QApplication::setPalette(palette);
        shootKeyboardRings(shooter, suffix);
    }
    // The number covers both looks and the ring pictures, and counts the files saved, not those
    // tried.
    QString last = QStringLiteral("%1 pictures written to %2").arg(shooter.written()).arg(folder);
    if (!log.isEmpty())
        last += QStringLiteral(" (Qt's messages in %1)").arg(log);
    if (shooter.failed())
        last += QStringLiteral("; some failed, as said above");
    // Goes to standard output, which sendMessagesTo leaves alone, so this line reaches the
    // terminal with or without a log.
    std::printf("%s\n", qPrintable(last));
    return shooter.failed() ? 1 : 0;
}
