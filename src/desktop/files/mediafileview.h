#pragma once

#include "desktop/files/mediaclip.h"

#include <QWidget>

class QLabel;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace kestrel {

class SpinnerGlyph;
class VideoPicture;

// An audio or video file played in place: a spinner while its copy is written and opened, the
// picture (for a video, its first frame until it plays) or the file's name and size (for audio)
// right above play/pause, a position slider and the time, or the sentence of a file that cannot
// be played.
class MediaFileView : public QWidget {
    Q_OBJECT
public:
    explicit MediaFileView(MediaClip::MakePlayer makePlayer = MediaClip::systemPlayer(), QWidget *parent = nullptr);

    // The same bytes again change nothing; others load afresh.
    void display(const QByteArray &data, const QString &path, bool video, bool dark);

    MediaClip &clip() { return m_clip; }
    QLabel *failure() const { return m_failure; }
    QToolButton *playButton() const { return m_play; }
    QSlider *slider() const { return m_slider; }
    QLabel *timeText() const { return m_time; }
    QLabel *nameText() const { return m_name; }
    QLabel *sizeText() const { return m_size; }
    // Shown while the file's copy is written and opened.
    QWidget *loadingMark() const { return m_loading; }
    QWidget *current() const;
    VideoPicture *picture() const { return m_picture; }
    QWidget *controls() const { return m_controls; }

protected:
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void fitPicture();

    MediaClip m_clip;
    QByteArray m_data;
    QString m_path;
    bool m_video = false;
    bool m_dark = false;
    bool m_loaded = false;
    QStackedWidget *m_stack;
    QWidget *m_loading;
    SpinnerGlyph *m_spinner;
    QLabel *m_failure;
    QWidget *m_player;
    VideoPicture *m_picture;
    QLabel *m_symbol;
    QLabel *m_name;
    QLabel *m_size;
    QToolButton *m_play;
    QSlider *m_slider;
    QLabel *m_time;
    QWidget *m_controls = nullptr;
    // The player the picture was handed to.
    MediaPlayer *m_output = nullptr;
};

} // namespace kestrel
