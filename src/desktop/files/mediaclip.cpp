/*
 * Plays media bytes from a private copy on disk. A load clears the old state, writes the copy on a
 * pool thread, and back on its own side makes a player, attaches the callbacks and opens the copy.
 * The player's callbacks and a timer feed the flags and the position, and `changed` tells the
 * listeners to read them again. The load number ties it together: a reset raises it, so a load
 * still waiting for its write can tell that it has been overtaken.
 */
#include "desktop/files/mediaclip.h"

#include "desktop/engines/previewengines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <limits>
#include <utility>

namespace kestrel {
namespace {

// The arguments are taken by value because the work outlives the call. The future gives false when
// the folder, the opening, the writing or the flush fails.
QFuture<bool> writeAway(QString folder, QString file, QByteArray data)
{
    // A QPromise can only be moved, so it is shared: the task can then be copied, and the promise
    // lives until it is finished.
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, folder = std::move(folder), file = std::move(file),
                                          data = std::move(data)] {
        bool ok = false;
        {
            QFile out(file);
            // The chain stops at its first failure. A short write counts as one, and the flush
            // brings out errors that buffering would hide.
            ok = QDir().mkpath(folder) && out.open(QIODevice::WriteOnly) && out.write(data) == data.size() && out.flush();
            // Closed before the result is given: the player opens the file at once.
            out.close();
        }
        promise->addResult(ok);
        promise->finish();
    });
    return future;
}

} // namespace

MediaClip::MediaClip(MakePlayer makePlayer, QString root, QObject *parent)
    : QObject(parent), m_makePlayer(std::move(makePlayer)), m_root(std::move(root))
{
    m_ticker.setInterval(tickInterval);
    connect(&m_ticker, &QTimer::timeout, this, &MediaClip::tick);
}

MediaClip::~MediaClip()
{
    reset();
}

QString MediaClip::defaultRoot()
{
    return QDir::tempPath() + QStringLiteral("/FilePreviews");
}

MediaClip::MakePlayer MediaClip::systemPlayer()
{
    return []() -> std::unique_ptr<MediaPlayer> {
        engines::Engines *engines = engines::load();
        return engines ? engines->makePlayer() : nullptr;
    };
}

QCoro::Task<> MediaClip::load(QByteArray data, QString name)
{
    reset();
    // Read after the reset, which raised it. The first load holds 1; a second one makes `m_load`
    // 2, and the first, on waking, finds 1 != 2 and withdraws.
    const quint64 load = m_load;
    // What an earlier run left behind goes at the first load; later loads leave other clips be.
    static QSet<QString> swept;
    if (!swept.contains(m_root)) {
        swept.insert(m_root);
        QDir(m_root).removeRecursively();
    }
    const QString folder = m_root + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Just the last part of the name is kept, so "a/b/song.mp3" becomes "song.mp3" directly inside
    // the folder, its extension intact.
    QString fileName = QFileInfo(name).fileName();
    if (fileName.isEmpty() || fileName == u"." || fileName == u"..")
        fileName = QStringLiteral("clip");
    const QString file = folder + u'/' + fileName;
    // Set before the wait, so that a reset during the write knows which folder to remove.
    m_folder = folder;
    // The clip may be destroyed during the wait, so no member may be touched after it until this
    // pointer has been checked.
    QPointer<MediaClip> self(this);
    const bool written = co_await writeAway(folder, file, std::move(data));
    if (!self)
        co_return;
    if (load != m_load) {
        // Reset or loaded again meanwhile: the folder may have been made after its removal.
        QDir(folder).removeRecursively();
        co_return;
    }
    if (!written) {
        m_failed = true;
        Q_EMIT changed();
        co_return;
    }
    m_player = m_makePlayer();
    if (!m_player) {
        m_failed = m_unavailable = true;
        Q_EMIT changed();
        co_return;
    }
    // The player is the clip's own and is let go of (its listeners with it) before the clip goes.
    m_player->statusChanged = [this] { statusChanged(); };
    // The callbacks are in place before the file is opened, so a status reported during `open` is
    // not lost.
    m_player->playingChanged = [this] {
        m_playing = m_player->playing();
        Q_EMIT changed();
    };
    m_player->ended = [this] {
        // Played to the end: back at the start, paused, ready to play again.
        m_player->pause();
        m_player->seek(0);
        m_position = 0;
        Q_EMIT changed();
    };
    if (m_output)
        m_player->setVideoOutput(m_output);
    m_player->open(QUrl::fromLocalFile(file));
    // Asked once by hand, in case the player settled without a callback. A second report does no
    // more, as `statusChanged` returns once the clip is ready or failed.
    statusChanged();
}

void MediaClip::statusChanged()
{
    if (!m_player || m_ready || m_failed)
        return;
    switch (m_player->status()) {
    case MediaPlayer::Status::loading: return;
    case MediaPlayer::Status::invalid:
        m_failed = true;
        break;
    case MediaPlayer::Status::loaded: {
        const double duration = m_player->duration();
        // An unknown, infinite or negative duration becomes 0, which the view takes as having
        // nothing to slide along.
        m_duration = std::isfinite(duration) && duration > 0 ? duration : 0;
        m_ready = true;
        m_ticker.start();
        break;
    }
    }
    Q_EMIT changed();
}

// The order matters: the number goes up first to overtake a waiting load, the callbacks go before
// `pause` so it cannot report into a half-cleared clip, and the player goes before the folder
// holding its open file.
void MediaClip::reset()
{
    ++m_load;
    m_ticker.stop();
    if (m_player) {
        m_player->statusChanged = m_player->playingChanged = m_player->ended = nullptr;
        m_player->pause();
        m_player.reset();
    }
    if (m_folder)
        QDir(*m_folder).removeRecursively();
    m_folder.reset();
    m_ready = m_failed = m_unavailable = m_playing = m_scrubbing = false;
    m_position = m_duration = 0;
    Q_EMIT changed();
}

// `m_playing` is not flipped here; it follows the player through `playingChanged`.
void MediaClip::togglePlayback()
{
    if (!player())
        return;
    if (m_playing)
        m_player->pause();
    else
        m_player->play();
}

// While scrubbing, `tick` leaves the position to the slider. Letting go seeks the player once, to
// the last position set.
void MediaClip::setScrubbing(bool scrubbing)
{
    m_scrubbing = scrubbing;
    if (!scrubbing && player())
        m_player->seek(m_position);
}

void MediaClip::setPosition(double seconds)
{
    m_position = seconds;
    Q_EMIT changed();
}

// Kept across resets, so each later player gets it too. The clip does not own the output.
void MediaClip::setVideoOutput(QObject *output)
{
    m_output = output;
    if (m_player)
        m_player->setVideoOutput(output);
}

void MediaClip::tick()
{
    if (m_scrubbing || !player())
        return;
    const double position = m_player->position();
    // An unchanged position is not announced, so a paused clip causes no redraws though the timer
    // runs on.
    if (!std::isfinite(position) || position == m_position)
        return;
    m_position = position;
    Q_EMIT changed();
}

QString MediaClip::timeLabel(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return QStringLiteral("0:00");
    // Far past any real duration the count stops growing rather than wrapping.
    const qint64 s = seconds >= 9.2e18 ? std::numeric_limits<qint64>::max() : qint64(seconds);
    // Pads to two digits. 75 seconds give 1 and 15, "1:15"; 3725 give 1, 62 % 60 = 2 and 5,
    // "1:02:05". Fractions are cut off, so 59.9 reads "0:59".
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (s < 3600)
        return QString::number(s / 60) + u':' + two(s % 60);
    return QString::number(s / 3600) + u':' + two(s / 60 % 60) + u':' + two(s % 60);
}

} // namespace kestrel
