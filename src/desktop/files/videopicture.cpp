#include "desktop/files/videopicture.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace kestrel {

VideoPicture::VideoPicture(QWidget *parent) : QWidget(parent), m_sink(new QVideoSink(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &VideoPicture::take);
}

void VideoPicture::clear()
{
    m_image = QImage();
    update();
}

void VideoPicture::take(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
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
    QRect target(QPoint(), m_image.size().scaled(size(), Qt::KeepAspectRatio));
    target.moveCenter(rect().center());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, m_image);
}

} // namespace kestrel
