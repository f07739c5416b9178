/*
 * Receives frames through a callback, keeps the latest and paints it centred on black. Without the
 * engine there is no frame source, and the widget stays black.
 */
#include "desktop/files/videopicture.h"

#include "desktop/engines/previewengines.h"

#include <QPainter>

namespace kestrel {

VideoPicture::VideoPicture(QWidget *parent) : QWidget(parent)
{
    // Qt then skips erasing the background, so paintEvent() must cover the whole widget, which its
    // black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (engines::Engines *engines = engines::load()) {
        m_frames = engines->makeVideoFrames();
        m_frames->frame = [this](const QImage &image) { take(image); };
    }
}

VideoPicture::~VideoPicture() = default;

QObject *VideoPicture::sink() const
{
    return m_frames ? m_frames->sink() : nullptr;
}

void VideoPicture::clear()
{
    m_image = QImage();
    update();
}

void VideoPicture::take(const QImage &image)
{
    // After clear() the stored size is empty, so the next frame announces its size even if it
    // matches the previous video's.
    const bool resized = image.size() != m_image.size();
    m_image = image;
    update();
    if (resized)
        Q_EMIT videoSizeChanged();
}

void VideoPicture::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    // A 1920x1080 frame in a 400x400 widget becomes 400x225, with black above and below.
    QRect target(QPoint(), m_image.size().scaled(size(), Qt::KeepAspectRatio));
    target.moveCenter(rect().center());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, m_image);
}

} // namespace kestrel
