#pragma once

#include "desktop/engines/previewengines.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QObject>
#include <QVideoSink>


namespace kestrel {

// QtMultimedia's player behind the preview's player interface.
class SystemPlayer : public QObject, public engines::MediaPlayer {
public:
    SystemPlayer();

    void open(const QUrl &file) override { m_player.setSource(file); }
    void play() override;
    void pause() override;
    // GStreamer draws no picture of a clip that never played: it plays silently until the first
    // picture is out, then rests paused there. Nobody sees it as playing.
    void showFirstFrame() override;
    void seek(double seconds) override;
    Status status() const override;
    bool playing() const override;
    double duration() const override { return m_player.duration() / 1000.0; }
    double position() const override { return m_player.position() / 1000.0; }
    void setVideoOutput(QObject *output) override { m_player.setVideoOutput(output); }

private:
    void endPriming();
    void tell(const std::function<void()> &listener) const;

    // Always there, and outliving the player: a player with no audio output fails a file with
    // sound ("Internal data stream error"), while the system's automatic output plays silently
    // where no sound server answers.
    QAudioOutput m_audio;
    QMediaPlayer m_player;
    bool m_broken = false;
    bool m_priming = false;
};

// A video sink whose pictures come out as images.
class SinkFrames : public engines::VideoFrames {
public:
    SinkFrames();
    QObject *sink() override { return &m_sink; }

private:
    QVideoSink m_sink;
};

} // namespace kestrel
