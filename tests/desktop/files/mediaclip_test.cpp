/*
 * Tests the sound and video preview from the bottom up: the clip that writes the bytes to a folder
 * of its own and drives a player, the view that shows it, and the surface that paints video
 * frames. No media is decoded, since a fake player stands in and the test raises its callbacks by
 * hand. Each run goes the same way: a load writes the copy, the factory then makes a player, and
 * settling that player gives the clip its length or its failure. Loading is asynchronous, so a
 * test waits for the load before it touches the player.
 */
#include "desktop/files/mediaclip.h"
#include "desktop/files/mediafileview.h"
#include "desktop/files/videopicture.h"
#include "desktop/style/glyphs.h"

#include "support/await.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <QToolButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// A player that does what the test says, when it says.
class FakePlayer : public MediaPlayer {
public:
    void open(const QUrl &file) override { opened = file; }
    void play() override { setPlaying(true); }
    void pause() override { setPlaying(false); }
    void showFirstFrame() override { ++firstFrames; }
    // Moves the position as a real player would, so a later tick reads the place sought, and keeps
    // the call so a test can count seeks.
    void seek(double seconds) override { seeks.push_back(seconds); at = seconds; }
    Status status() const override { return state; }
    bool playing() const override { return running; }
    double duration() const override { return length; }
    double position() const override { return at; }

    // Ends the loading state. Status and length are both set before the callback runs, because a
    // listener reads them from inside it.
    void settle(Status s, double seconds)
    {
        state = s;
        length = seconds;
        if (statusChanged)
            statusChanged();
    }
    // Both play() and pause() come through here, so the listener hears of either change, and finds
    // the new state when it asks.
    void setPlaying(bool on)
    {
        running = on;
        if (playingChanged)
            playingChanged();
    }

    QUrl opened;
    Status state = Status::loading;
    bool running = false;
    double length = 0, at = 0;
    std::vector<double> seeks;
    int firstFrames = 0;
};

// The factory captures this, so a fixture must stay where it was built. Members are built in the
// order written and destroyed in reverse: the clip needs root and players ready, and goes before
// the temporary folder does.
struct ClipFixture {
    QTemporaryDir temp;
    QString root = temp.path() + u"/FilePreviews"_s;
    // Plain pointers for the test's use only: ownership leaves with the unique_ptr, so an entry
    // may outlive its player.
    std::vector<FakePlayer *> players;
    MediaClip clip{[this] {
                       auto player = std::make_unique<FakePlayer>();
                       players.push_back(player.get());
                       return player;
                   },
                   root};
    // The newest player. There is none until a load has got as far as the factory, and back() on
    // an empty list is undefined.
    FakePlayer &player() { return *players.back(); }
};

TEST(MediaClip, LoadingPlayingAndTheEnd)
{
    ClipFixture f;
    // Made before any load, because the sweep happens once in a process: this clip's load has to
    // be the first one.
    QDir().mkpath(f.root + u"/left-by-a-crash"_s);
    QCoro::waitFor(f.clip.load("RIFF....WAVE", u"sounds/beep.wav"_s));
    EXPECT_FALSE(QDir(f.root + u"/left-by-a-crash"_s).exists()) << "the first load sweeps the root";
    ASSERT_TRUE(f.clip.folder().has_value());
    const QString file = *f.clip.folder() + u"/beep.wav"_s;
    EXPECT_EQ(f.player().opened, QUrl::fromLocalFile(file));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "RIFF....WAVE");
    EXPECT_EQ(f.clip.player(), nullptr) << "still loading";

    f.player().settle(MediaPlayer::Status::loaded, 75.5);
    ASSERT_EQ(f.clip.player(), &f.player());
    EXPECT_EQ(f.clip.duration(), 75.5);
    EXPECT_FALSE(f.clip.playing()) << "nothing plays until the user asks";
    EXPECT_TRUE(f.clip.ticking());

    f.clip.togglePlayback();
    EXPECT_TRUE(f.clip.playing());
    // Set without a callback, so the clip can learn of the new place only from the tick.
    f.player().at = 12.25;
    f.clip.tick();
    EXPECT_EQ(f.clip.position(), 12.25);

    // Dragging: the ticks leave the slider alone; letting go seeks exactly there.
    f.clip.setScrubbing(true);
    f.clip.setPosition(40);
    f.player().at = 13;
    f.clip.tick();
    EXPECT_EQ(f.clip.position(), 40);
    f.clip.setScrubbing(false);
    // The list holds 40 alone, so moving the slider during the drag sent no seek of its own.
    EXPECT_EQ(f.player().seeks, std::vector<double>{40});

    // Only the callback is raised and the fake leaves its own fields as they were, so stopping and
    // going back to 0 are the clip's work.
    f.player().ended();
    EXPECT_EQ(f.clip.position(), 0);
    EXPECT_FALSE(f.clip.playing());
    EXPECT_EQ(f.player().seeks.back(), 0);

    f.clip.reset();
    EXPECT_FALSE(QFileInfo::exists(file)) << "the copy goes with the clip";
    EXPECT_EQ(f.clip.player(), nullptr);
}

TEST(MediaClip, FailuresAndUnknownDurations)
{
    const struct {
        const char *what;
        MediaPlayer::Status status;
        double duration;
        bool failed;
        double shown;
    } cases[] = {
        {"corrupt", MediaPlayer::Status::invalid, 0, true, 0},
        {"a stream without a length", MediaPlayer::Status::loaded, std::numeric_limits<double>::infinity(), false, 0},
        {"unknown length", MediaPlayer::Status::loaded, -1, false, 0},
        {"playable", MediaPlayer::Status::loaded, 3, false, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClipFixture f;
        QCoro::waitFor(f.clip.load("x", u"a.mp3"_s));
        f.player().settle(c.status, c.duration);
        EXPECT_EQ(f.clip.failed(), c.failed);
        EXPECT_EQ(f.clip.player() != nullptr, !c.failed);
        // An endless or negative length is shown as 0 yet keeps its player, so a length of 0 does
        // not mean failure; a length of 3 is shown as it is.
        EXPECT_EQ(f.clip.duration(), c.shown);
    }
}

TEST(MediaClip, AnotherFileOrAnotherClipKeepsToItsOwnFolder)
{
    ClipFixture f;
    QCoro::waitFor(f.clip.load("one", u"a.mp3"_s));
    const QString first = *f.clip.folder();
    MediaClip other([] { return std::make_unique<FakePlayer>(); }, f.root);
    QCoro::waitFor(other.load("two", u"b.mp3"_s));
    EXPECT_TRUE(QDir(first).exists()) << "only the process's first load sweeps";
    QCoro::waitFor(f.clip.load("three", u"a.mp3"_s));
    EXPECT_FALSE(QDir(first).exists()) << "a new file removes the old copy";
    // Both loads were named a.mp3, so the folder cannot come from the file's name alone.
    EXPECT_NE(*f.clip.folder(), first);
    EXPECT_TRUE(QDir(*other.folder()).exists());

    // A load whose view went before its copy was written leaves nothing behind. The pool's
    // threads are held so the copy cannot be written before the reset.
    ClipFixture g;
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // Shared: a held thread may still be leaving acquire() after the test's frame is gone.
    const auto gate = std::make_shared<QSemaphore>();
    // One blocker for each thread the pool may run, so the job that writes the copy has to queue
    // behind them.
    for (int i = 0; i < threads; ++i)
        pool->start([gate] { gate->acquire(); });
    // A QCoro task runs at once up to its first suspension, which is why the folder can be read on
    // the next line, before anything is awaited.
    QCoro::Task<> pending = g.clip.load("late", u"c.mp3"_s);
    const QString folder = *g.clip.folder();
    g.clip.reset();
    // One permit for each blocker, given before the wait: with the threads still held, the pending
    // load could not finish.
    gate->release(threads);
    QCoro::waitFor(std::move(pending));
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(g.players.empty());
}

// The preview on screen: a spinner while the copy is made, then the player whose button shows
// a drawn play or pause symbol (no character a font may lack), and a video's picture right
// above its controls, resting on its first frame.
TEST(MediaFileView, ASpinnerWhileLoadingThenThePlayerWithItsSymbols)
{
    // Declared before the view, whose factory refers to it, so it is still there while the view is
    // destroyed.
    std::vector<FakePlayer *> players;
    MediaFileView view([&] {
        auto player = std::make_unique<FakePlayer>();
        players.push_back(player.get());
        return player;
    });
    view.resize(600, 500);
    view.show();
    // Runs the event loop until the load reaches the factory, for ten seconds at most. It asks for
    // the exact count, so a player too many fails as well.
    const auto waitForPlayer = [&](size_t count) {
        QDeadlineTimer deadline(10000);
        while (players.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return players.size() == count;
    };

    view.display("RIFF....WAVE", u"sounds/beep.wav"_s, false, false);
    EXPECT_EQ(view.current(), view.loadingMark());
    auto *spinner = view.loadingMark()->findChild<SpinnerGlyph *>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    for (QLabel *label : view.loadingMark()->findChildren<QLabel *>())
        EXPECT_TRUE(label->text().isEmpty()) << label->text().toStdString();
    ASSERT_TRUE(waitForPlayer(1));
    players.back()->settle(MediaPlayer::Status::loaded, 12);
    ASSERT_NE(view.current(), view.loadingMark());
    EXPECT_FALSE(spinner->isVisible());

    QToolButton *button = view.playButton();
    // Renders the icon to pixels, so that symbols are compared by what is drawn.
    const auto drawn = [&] { return button->icon().pixmap(QSize(20, 20)).toImage(); };
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_EQ(button->accessibleName(), u"Play"_s);
    ASSERT_FALSE(button->icon().isNull());
    const QImage play = drawn();
    button->click();
    EXPECT_TRUE(view.clip().playing());
    EXPECT_EQ(button->accessibleName(), u"Pause"_s);
    ASSERT_FALSE(button->icon().isNull());
    EXPECT_NE(drawn(), play) << "pause has a symbol of its own";
    button->click();
    EXPECT_EQ(button->accessibleName(), u"Play"_s);
    EXPECT_EQ(drawn(), play);

    // A video: its first picture is put up at once, once; the controls sit right under it.
    view.display("....ftypisom", u"clips/demo.mp4"_s, true, false);
    // The list still counts the sound's player, so the video's is the second.
    ASSERT_TRUE(waitForPlayer(2));
    FakePlayer &video = *players.back();
    video.settle(MediaPlayer::Status::loaded, 30);
    EXPECT_EQ(video.firstFrames, 1);
    EXPECT_FALSE(view.clip().playing());
    // Lets the pending layout run, since the geometry read next would otherwise be stale.
    QCoreApplication::processEvents();
    const QRect picture = view.picture()->geometry();
    const QRect controls = view.controls()->geometry();
    ASSERT_TRUE(view.picture()->isVisible());
    EXPECT_GT(picture.height(), 200);
    EXPECT_NEAR(double(picture.width()) / picture.height(), 16.0 / 9.0, 0.02) << "the picture keeps its proportions";
    // QRect::bottom() is the last row inside: a picture 300 high from row 0 ends at 299, and
    // controls touching it start at 300. A difference of 14 below thus allows 13 empty rows.
    EXPECT_GE(controls.top(), picture.bottom());
    EXPECT_LE(controls.top() - picture.bottom(), 14) << "no gap between the picture and its controls";
    EXPECT_LE(controls.bottom(), view.height());
}

// The picture keeps the last frame it got: an empty one, as a pausing player may send, leaves it.
TEST(VideoPicture, AnEmptyFrameLeavesThePictureOnScreen)
{
    VideoPicture picture;
    // Ten times the 16 by 9 frame, so the picture fills the widget without bars and (80, 45) is
    // its middle.
    picture.resize(160, 90);
    QSignalSpy sized(&picture, &VideoPicture::videoSizeChanged);
    const auto frameOf = [](QColor color) {
        QVideoFrame frame(QVideoFrameFormat(QSize(16, 9), QVideoFrameFormat::Format_BGRA8888));
        frame.map(QVideoFrame::WriteOnly);
        for (int y = 0; y < 9; ++y) {
            // Rows are found through bytesPerLine because a frame may pad them beyond the 64 bytes
            // that 16 pixels take. On a little-endian machine a BGRA pixel read as a quint32 has
            // the layout of QColor::rgba().
            auto *line = reinterpret_cast<quint32 *>(frame.bits(0) + y * frame.bytesPerLine(0));
            std::fill(line, line + 16, color.rgba());
        }
        frame.unmap();
        return frame;
    };
    auto *sink = qobject_cast<QVideoSink *>(picture.sink());
    ASSERT_NE(sink, nullptr);
    EXPECT_FALSE(picture.hasPicture());
    sink->setVideoFrame(frameOf(Qt::red));
    ASSERT_TRUE(picture.hasPicture());
    EXPECT_EQ(picture.videoSize(), QSize(16, 9));
    EXPECT_EQ(picture.grab().toImage().pixelColor(80, 45), QColor(Qt::red));
    sink->setVideoFrame(QVideoFrame());
    EXPECT_TRUE(picture.hasPicture());
    EXPECT_EQ(picture.grab().toImage().pixelColor(80, 45), QColor(Qt::red));
    sink->setVideoFrame(frameOf(Qt::blue));
    EXPECT_EQ(picture.grab().toImage().pixelColor(80, 45), QColor(Qt::blue));
    // Red and blue frames were both 16 by 9 and the empty one has no size to tell, so one signal
    // covers all three.
    EXPECT_EQ(sized.size(), 1) << "the size was told once";
    picture.clear();
    EXPECT_FALSE(picture.hasPicture());
}

// Fractions are cut, not rounded (59.9 gives 0:59), and hours appear from 3600 on: 3725 is 3600 +
// 2 × 60 + 5, so 1:02:05. Negative, infinite and NaN lengths read 0:00. A finite value too large
// to count stops at the largest 64-bit integer, 9223372036854775807 seconds, which is the last
// label.
TEST(MediaClip, TimeLabels)
{
    const struct {
        double seconds;
        QString text;
    } cases[] = {{0, u"0:00"_s},
                 {-3, u"0:00"_s},
                 {std::numeric_limits<double>::infinity(), u"0:00"_s},
                 {std::numeric_limits<double>::quiet_NaN(), u"0:00"_s},
                 {59.9, u"0:59"_s},
                 {75, u"1:15"_s},
                 {3599, u"59:59"_s},
                 {3600, u"1:00:00"_s},
                 {3725, u"1:02:05"_s},
                 {36000, u"10:00:00"_s},
                 {1e30, u"2562047788015215:30:07"_s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(MediaClip::timeLabel(c.seconds), c.text);
    }
}

} // namespace
} // namespace kestrel
