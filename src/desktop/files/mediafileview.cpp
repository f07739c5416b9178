/*
 * Shows one audio or video file on a stack of three pages: a spinner while it loads, a message
 * when it fails, and the player with its controls. `display` hands the bytes to the clip, and each
 * `changed` from the clip runs `refresh`, which picks the page and fills it from the clip's state.
 * The button and the slider act on the clip, and their looks follow from the next refresh. Hiding
 * the view resets the clip, so the file has to be displayed again to be loaded again.
 */
#include "desktop/files/mediafileview.h"

#include "desktop/files/panelabel.h"
#include "desktop/files/previewmissing.h"
#include "desktop/files/videopicture.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/glyphs.h"
#include "desktop/style/icons.h"
#include "desktop/text/filesize.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kestrel {
namespace {

// The slider counts hundredths of a second.
constexpr double sliderScale = 100;


// Labels draw their text with WindowText and tool buttons with ButtonText; setting both lets one
// helper serve either kind.
void paint(QWidget *widget, const AdaptiveColor &color, bool dark)
{
    QPalette look = widget->palette();
    look.setColor(QPalette::WindowText, color.resolve(dark));
    look.setColor(QPalette::ButtonText, color.resolve(dark));
    widget->setPalette(look);
}

} // namespace

// The widgets are made without a parent; the layouts and the stack adopt them as they are added
// below.
MediaFileView::MediaFileView(MediaClip::MakePlayer makePlayer, QWidget *parent)
    : QWidget(parent), m_clip(std::move(makePlayer)), m_stack(new QStackedWidget), m_loading(new QWidget),
      m_spinner(new SpinnerGlyph(QColor(), 20)), m_failure(new QLabel), m_player(new QWidget), m_picture(new VideoPicture),
      m_symbol(new QLabel), m_name(new QLabel), m_size(new QLabel), m_play(new QToolButton),
      m_slider(new QSlider(Qt::Horizontal)), m_time(new QLabel)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    // Loading: a small spinner in the middle of the pane.
    auto *loadingColumn = new QVBoxLayout(m_loading);
    loadingColumn->addStretch(1);
    loadingColumn->addWidget(m_spinner, 0, Qt::AlignHCenter);
    loadingColumn->addStretch(1);
    m_stack->addWidget(m_loading);
    m_failure->setAlignment(Qt::AlignCenter);
    m_failure->setWordWrap(true);
    m_failure->setFont(scaledFont(font(), 11));
    m_stack->addWidget(m_failure);

    // The picture and the controls stay together, the controls right under the picture, the
    // whole centred in the pane.
    auto *column = new QVBoxLayout(m_player);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(m_picture, 0, Qt::AlignHCenter);
    connect(m_picture, &VideoPicture::videoSizeChanged, this, &MediaFileView::fitPicture);
    m_symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(m_symbol);
    QFont headline = font();
    headline.setBold(true);
    m_name->setFont(headline);
    m_name->setAlignment(Qt::AlignCenter);
    m_name->setWordWrap(true);
    // A file name holding something like "<b>" is shown as it is spelled, not read as rich text.
    m_name->setTextFormat(Qt::PlainText);
    column->addWidget(m_name);
    m_size->setFont(scaledFont(font(), 10));
    m_size->setAlignment(Qt::AlignCenter);
    column->addWidget(m_size);
    auto *controls = new QWidget;
    controls->setMaximumWidth(440);
    controls->setMinimumWidth(300);
    auto *row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 8, 0, 0);
    row->setSpacing(12);
    m_play->setAutoRaise(true);
    m_play->setFixedSize(32, 32);
    m_play->setIconSize(QSize(20, 20));
    m_slider->setAccessibleName(QStringLiteral("Position"));
    QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Ten thirteenths of the view's own font size: 13 points give 10, and 26 give 20. The fixed
    // font keeps the label from jittering as the digits change.
    caption.setPointSizeF(font().pointSizeF() * 10 / 13);
    m_time->setFont(caption);
    row->addWidget(m_play);
    row->addWidget(m_slider, 1);
    row->addWidget(m_time);
    column->addWidget(controls, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_stack->addWidget(m_player);

    // Kept because `fitPicture` needs the controls' height to know what is left for the picture.
    m_controls = controls;
    connect(m_play, &QToolButton::clicked, &m_clip, &MediaClip::togglePlayback);
    // A drag runs in three steps: the press stops the clip's ticks from moving the position, each
    // move stores a new one, and the release seeks the player there. A slider value of 1234 stands
    // for 12.34 seconds.
    connect(m_slider, &QSlider::sliderPressed, this, [this] { m_clip.setScrubbing(true); });
    connect(m_slider, &QSlider::sliderReleased, this, [this] { m_clip.setScrubbing(false); });
    connect(m_slider, &QSlider::sliderMoved, this, [this](int value) { m_clip.setPosition(value / sliderScale); });
    connect(&m_clip, &MediaClip::changed, this, &MediaFileView::refresh);
}

void MediaFileView::display(const QByteArray &data, const QString &path, bool video, bool dark)
{
    m_dark = dark;
    // A repeated call with the same file, perhaps just in another theme, recolours the view and
    // leaves playback alone. After a hide `m_loaded` is false, so even the same bytes count as
    // new.
    const bool same = m_loaded && data == m_data && path == m_path && video == m_video;
    m_path = path;
    m_video = video;
    if (!same) {
        m_loaded = true;
        m_data = data;
        m_picture->clear();
        // The sink is set before the load, because the clip hands it to the new player before
        // opening the file. Audio passes null, which also clears an earlier video's sink.
        m_clip.setVideoOutput(video ? m_picture->sink() : nullptr);
        // The path and the kind are stored by now, since the load begins with a reset whose
        // `changed` runs `refresh` at once. The returned task is dropped: the load carries on by
        // itself and reports through `changed`.
        m_clip.load(data, QFileInfo(path).fileName());
    }
    refresh();
}

QWidget *MediaFileView::current() const
{
    return m_stack->currentWidget();
}

void MediaFileView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Gone from sight: the player and its copy go; showing the file again loads it again.
    if (m_loaded && !event->spontaneous()) {
        m_loaded = false;
        // Forgotten along with the player, as a later one could be given the same address and
        // would then miss its first frame.
        m_output = nullptr;
        m_clip.reset();
    }
}

void MediaFileView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitPicture();
}

void MediaFileView::fitPicture()
{
    // The picture takes the video's proportions, as large as fits above the controls; until the
    // first frame tells its size, a wide screen's.
    QSize video = m_picture->videoSize();
    if (video.isEmpty())
        video = QSize(16, 9);
    const QMargins margins = m_player->layout()->contentsMargins();
    const int spacing = m_player->layout()->spacing();
    // Only the gap between picture and controls is counted, as the labels between them are hidden
    // for a video. A pane of 648 by 500 with controls 40 high leaves 600 by 400, where 16:9 gives
    // a picture of 600 by 337. A pane too small for the margins gives 0, not a negative size.
    const QSize room(std::max(0, width() - margins.left() - margins.right()),
                     std::max(0, height() - margins.top() - margins.bottom() - spacing - m_controls->sizeHint().height()));
    m_picture->setFixedSize(video.scaled(room, Qt::KeepAspectRatio));
}

// Runs on each change of the clip, several times a second during playback, so it must stand being
// repeated with nothing new to show.
void MediaFileView::refresh()
{
    // The message and the spinner are coloured before the early returns, so those two pages follow
    // the theme as well.
    paint(m_failure, DesignColors::textMuted, m_dark);
    m_spinner->setColor(DesignColors::textMuted.resolve(m_dark));
    // Failure is tested before the player: a failed clip has no ready player either, and would
    // otherwise look as if it were still loading.
    if (m_clip.failed()) {
        m_output = nullptr;
        if (m_clip.unavailable())
            m_failure->setText(previewMissingText());
        else
            m_failure->setText(m_video ? QStringLiteral("This video couldn't be played.")
                                       : QStringLiteral("This audio couldn't be played."));
        m_stack->setCurrentWidget(m_failure);
        return;
    }
    MediaPlayer *player = m_clip.player();
    if (!player) {
        m_output = nullptr;
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    m_picture->setVisible(m_video);
    m_symbol->setVisible(!m_video);
    m_name->setVisible(!m_video);
    m_size->setVisible(!m_video);
    // `m_output` remembers which player was already asked, so the first frame is requested once
    // per player and not on each refresh. It is set before the call, in case the call leads back
    // here.
    if (m_video && player != m_output) {
        // A video shows its first picture before it plays.
        m_output = player;
        player->showFirstFrame();
        fitPicture();
    }
    m_symbol->setPixmap(Icons::tinted(QStringLiteral("waveform"), DesignColors::textFaint.resolve(m_dark),
                                      int(QFontInfo(scaledFont(font(), 36)).pixelSize() * 1.2), devicePixelRatioF()));
    paint(m_name, DesignColors::text, m_dark);
    paint(m_size, DesignColors::textFaint, m_dark);
    paint(m_time, DesignColors::textMuted, m_dark);
    paint(m_play, DesignColors::text, m_dark);
    m_name->setText(QFileInfo(m_path).fileName());
    m_size->setText(fileSizeText(m_data.size()));
    // The theme's symbol where it has one, else the bundled drawing in the text's colour.
    m_play->setIcon(QIcon(Icons::rowSymbol(m_clip.playing() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"),
                                           DesignColors::text.resolve(m_dark), m_play->iconSize().width(),
                                           devicePixelRatioF())));
    m_play->setAccessibleName(m_clip.playing() ? QStringLiteral("Pause") : QStringLiteral("Play"));
    {
        // While the handle is held, a value changed by code also emits `sliderMoved`, as when a
        // new range clamps it. Unblocked, that would set the clip's position and come round to
        // this method again.
        const QSignalBlocker quiet(m_slider);
        // At least a hundredth of a second, so an unknown duration still gives the range 0 to 1. A
        // clip of 12.34 seconds gives 0 to 1234.
        m_slider->setRange(0, int(std::lround(std::max(m_clip.duration(), 0.01) * sliderScale)));
        // A held handle leads and the clip follows; writing the position back would tug it from
        // under the pointer.
        if (!m_slider->isSliderDown())
            m_slider->setValue(int(std::lround(m_clip.position() * sliderScale)));
    }
    // Without a known duration there is nothing to seek along, but the play button still works.
    m_slider->setEnabled(m_clip.duration() != 0);
    m_time->setText(MediaClip::timeLabel(m_clip.position()) + QStringLiteral(" / ") + MediaClip::timeLabel(m_clip.duration()));
    // The page is switched last, once its contents are filled in.
    m_stack->setCurrentWidget(m_player);
}

} // namespace kestrel

