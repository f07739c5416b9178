/*
 * Plays a preview's media through QMediaPlayer and passes Qt's signals on to the listeners ended,
 * statusChanged and playingChanged. A stopped clip can be primed: showFirstFrame() plays it muted
 * until a valid frame arrives, then pauses it, and playing() answers false meanwhile. play() and
 * pause() end priming first, so the sound is back before the user's own command runs. SinkFrames
 * separately hands a sink's valid frames on as images.
 */
#include "desktop/previews/systemplayer.h"

#include <QImage>
#include <QVideoFrame>

#include <cmath>
#include <utility>

namespace kestrel {

SystemPlayer::SystemPlayer()
{
    m_player.setAudioOutput(&m_audio);
    connect(&m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia)
            tell(ended);
        tell(statusChanged);
    });
    connect(&m_player, &QMediaPlayer::errorOccurred, this, [this] {
        m_broken = true;
        tell(statusChanged);
    });
    connect(&m_player, &QMediaPlayer::playbackStateChanged, this, [this] {
        if (!m_priming)
            tell(playingChanged);
    });
}

void SystemPlayer::tell(const std::function<void()> &listener) const
{
    if (listener)
        listener();
}

void SystemPlayer::play()
{
    endPriming();
    m_player.play();
}

void SystemPlayer::pause()
{
    endPriming();
    m_player.pause();
}

void SystemPlayer::showFirstFrame()
{
    QVideoSink *sink = m_player.videoSink();
    // Priming starts from a stopped player alone, so a clip already playing or paused is neither
    // muted nor started.
    if (!sink || m_player.playbackState() != QMediaPlayer::StoppedState)
        return;
    // Set before play(), so that the playback change it causes is kept from playingChanged.
    m_priming = true;
    m_audio.setMuted(true);
    connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        if (!m_priming || !frame.isValid())
            return;
        // No seek back to the very start: a seek clears the picture, and paused GStreamer
        // draws none again.
        endPriming();
        m_player.pause();
    }, Qt::QueuedConnection);
    m_player.play();
}

void SystemPlayer::seek(double seconds)
{
    // Whole milliseconds, rounded to the nearest: 2.0006 seconds becomes 2001.
    m_player.setPosition(qint64(std::llround(seconds * 1000)));
}

engines::MediaPlayer::Status SystemPlayer::status() const
{
    // An error outranks the media status, so a file that loaded and then failed reads as invalid.
    if (m_broken)
        return Status::invalid;
    switch (m_player.mediaStatus()) {
    case QMediaPlayer::InvalidMedia: return Status::invalid;
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
    case QMediaPlayer::EndOfMedia:
    case QMediaPlayer::StalledMedia: return Status::loaded;
    case QMediaPlayer::NoMedia:
    case QMediaPlayer::LoadingMedia: break;
    }
    return Status::loading;
}

bool SystemPlayer::playing() const
{
    return !m_priming && m_player.playbackState() == QMediaPlayer::PlayingState;
}

void SystemPlayer::endPriming()
{
    // Outside priming this does nothing, so ordinary playback keeps its mute state.
    if (!std::exchange(m_priming, false))
        return;
    if (QVideoSink *sink = m_player.videoSink())
        sink->disconnect(this);
    m_audio.setMuted(false);
}

SinkFrames::SinkFrames()
{
    QObject::connect(&m_sink, &QVideoSink::videoFrameChanged, &m_sink, [this](const QVideoFrame &videoFrame) {
        if (!videoFrame.isValid() || !frame)
            return;
        const QImage image = videoFrame.toImage();
        if (!image.isNull())
            frame(image);
    });
}

} // namespace kestrel
