#pragma once

#include "desktop/engines/previewengines.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// What a media preview asks of a player; the real one is QtMultimedia's, from the previews
// module, and tests bring their own.
using MediaPlayer = engines::MediaPlayer;

// One audio or video file played from a private copy on disk: the copy lives in a folder of its
// own under "FilePreviews" in the temporary directory and goes when the clip is reset; folders an
// earlier run left behind are swept at the process's first load. Main thread only.
class MediaClip : public QObject {
    Q_OBJECT
public:
    using MakePlayer = std::function<std::unique_ptr<MediaPlayer>()>;
    static constexpr std::chrono::milliseconds tickInterval{250};

    explicit MediaClip(MakePlayer makePlayer, QString root = defaultRoot(), QObject *parent = nullptr);
    ~MediaClip() override;

    static QString defaultRoot();
    // The players QtMultimedia provides; none where the previews module cannot be loaded.
    static MakePlayer systemPlayer();

    // Writes the bytes to a new folder and opens them; a clip loaded again starts clean.
    QCoro::Task<> load(QByteArray data, QString name);
    void reset();
    void togglePlayback();
    void setScrubbing(bool scrubbing);
    // The slider writes the position while it is dragged.
    void setPosition(double seconds);
    // Where a video's pictures go, handed to each player before it opens its file, so the first
    // picture is there before anyone plays it; none for audio.
    void setVideoOutput(QObject *output);

    MediaPlayer *player() const { return m_ready ? m_player.get() : nullptr; }
    bool failed() const { return m_failed; }
    // Failed because there was no player to be had at all.
    bool unavailable() const { return m_unavailable; }
    bool playing() const { return m_playing; }
    double duration() const { return m_duration; }
    double position() const { return m_position; }
    std::optional<QString> folder() const { return m_folder; }
    // Reads the player's position, every `tickInterval` while a player is ready.
    void tick();
    bool ticking() const { return m_ticker.isActive(); }

    // "1:15", "1:02:05"; "0:00" for anything not above zero or not finite.
    static QString timeLabel(double seconds);

Q_SIGNALS:
    void changed();

private:
    void statusChanged();

    MakePlayer m_makePlayer;
    QString m_root;
    std::unique_ptr<MediaPlayer> m_player;
    bool m_ready = false;
    bool m_failed = false;
    bool m_unavailable = false;
    bool m_playing = false;
    bool m_scrubbing = false;
    double m_duration = 0;
    double m_position = 0;
    std::optional<QString> m_folder;
    QObject *m_output = nullptr;
    QTimer m_ticker;
    // Each load's number: a newer load or a reset makes an older one stop where it stands.
    quint64 m_load = 0;
};

} // namespace kestrel
