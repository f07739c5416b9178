#pragma once

#include <QImage>
#include <QWidget>

#include <memory>

namespace kestrel {

namespace engines {
class VideoFrames;
}

// A video's picture, drawn from its sink's frames, fitted to the widget with its proportions.
// It keeps the last frame it got: a frame the player sends empty (as GStreamer may when it
// pauses) leaves the picture on screen rather than black.
class VideoPicture : public QWidget {
    Q_OBJECT
public:
    explicit VideoPicture(QWidget *parent = nullptr);
    ~VideoPicture() override;

    // What the player draws into (a QVideoSink of the previews module); none without that module.
    QObject *sink() const;
    bool hasPicture() const { return !m_image.isNull(); }
    // The video's own size; empty until its first frame.
    QSize videoSize() const { return m_image.size(); }
    void clear();

Q_SIGNALS:
    void videoSizeChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void take(const QImage &image);

    std::unique_ptr<engines::VideoFrames> m_frames;
    QImage m_image;
};

} // namespace kestrel
