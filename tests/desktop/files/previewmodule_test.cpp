#include "desktop/engines/previewengines.h"
#include "desktop/files/mediafileview.h"
#include "desktop/files/pdffileview.h"
#include "desktop/files/webfileview.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// The previews module is found where the build puts it, and a folder without it, or with a file
// of that name that is no module, gives a reason that names what is missing and where.
TEST(PreviewModule, IsFoundOrTheReasonNamesWhatAndWhere)
{
    EXPECT_NE(engines::loadFrom(engines::moduleFolders()).engines, nullptr) << engines::loadError().toStdString();

    QTemporaryDir empty;
    const engines::Loaded none = engines::loadFrom({empty.path()});
    EXPECT_EQ(none.engines, nullptr);
    EXPECT_TRUE(none.error.startsWith(u"libkestrel_previews.so is missing (looked in "_s)) << none.error.toStdString();
    EXPECT_TRUE(none.error.contains(empty.path()));

    QTemporaryDir broken;
    QFile bogus(QDir(broken.path()).filePath(u"libkestrel_previews.so"_s));
    ASSERT_TRUE(bogus.open(QIODevice::WriteOnly));
    bogus.write("not a library");
    bogus.close();
    const engines::Loaded unusable = engines::loadFrom({broken.path()});
    EXPECT_EQ(unusable.engines, nullptr);
    EXPECT_TRUE(unusable.error.contains(u"could not be loaded"_s)) << unusable.error.toStdString();
}

// Without the module each preview says on screen why it cannot show the file, and takes the
// file without harm.
TEST(PreviewModule, AMissingModuleIsSaidWhereThePreviewWouldBe)
{
    QTemporaryDir empty;
    const engines::Loaded none = engines::loadFrom({empty.path()});
    const QString expected = u"This preview can't be shown: "_s + none.error + u'.';

    WebFileView web(none);
    web.show();
    web.load(u"<p>Page</p>"_s);
    ASSERT_NE(web.missing(), nullptr);
    EXPECT_TRUE(web.missing()->isVisible());
    EXPECT_EQ(web.missing()->text(), expected);
    EXPECT_EQ(web.engineView(), nullptr);

    PdfFileView pdf(none);
    pdf.show();
    pdf.display("%PDF-1.7");
    ASSERT_NE(pdf.missing(), nullptr);
    EXPECT_TRUE(pdf.missing()->isVisible());
    EXPECT_EQ(pdf.missing()->text(), expected);
    EXPECT_EQ(pdf.pageCount(), 0);

    // The media preview gets no player to play with.
    MediaFileView media([] { return std::unique_ptr<MediaPlayer>(); });
    media.show();
    media.display("RIFF....WAVE", u"sounds/beep.wav"_s, false, false);
    QDeadlineTimer deadline(10000);
    while (media.current() != media.failure() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(media.current(), media.failure());
    EXPECT_TRUE(media.failure()->text().startsWith(u"This preview can't be shown: "_s));
}

} // namespace
} // namespace kestrel
