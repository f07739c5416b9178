// A warning box is wide enough for its title bar to show the whole title beside the window
// manager's icon and buttons, however short the rest of the box is.
#include "desktop/style/alertbox.h"
#include "desktop/style/elidedlabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

TEST(AlertBoxTest, TheBoxIsWideEnoughForItsWholeTitle)
{
    for (const QString &title : {u"Couldn't save"_s, u"Save changes to intro.md?"_s,
                                 u"Save changes to a-file-with-a-rather-long-name-indeed.txt?"_s}) {
        SCOPED_TRACE(title.toStdString());
        std::unique_ptr<QMessageBox> box(alertBox(title, nullptr));
        // As every box has it: the box lays itself out anew for these.
        box->setInformativeText(u"Disk full."_s);
        box->addButton(u"OK"_s, QMessageBox::RejectRole);
        box->show();
        QCoreApplication::processEvents();
        QFont bold = QApplication::font();
        bold.setBold(true);
        EXPECT_EQ(box->windowTitle(), title);
        EXPECT_EQ(box->text(), title);
        // The title, then room for an icon and three buttons of about 24 pixels with padding.
        EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(title) + 120);
    }
}

// A title longer than a box should be wide is cut at its end after a whole word, so the window
// manager has nothing left to cut in the middle; the text inside keeps it whole. A text with no
// word boundary that fits is cut inside its word.
TEST(AlertBoxTest, ALongTitleIsCutAtItsEndByWords)
{
    QString title = u"Delete \u201C"_s;
    for (int i = 0; i < 30; ++i)
        title += u"word%1 "_s.arg(i);
    title += u"\u201D?"_s;
    std::unique_ptr<QMessageBox> box(alertBox(title, nullptr));
    QFont bold = QApplication::font();
    bold.setBold(true);
    const QString shown = box->windowTitle();
    EXPECT_TRUE(shown.endsWith(u"\u2026"_s)) << shown.toStdString();
    EXPECT_TRUE(title.startsWith(shown.chopped(1))) << "cut at the end, nothing left out before";
    EXPECT_TRUE(title.at(shown.size() - 1).isSpace()) << "after a whole word";
    EXPECT_LE(QFontMetrics(bold).horizontalAdvance(shown), 560);
    EXPECT_EQ(box->text(), title);

    const QFontMetrics metrics(QApplication::font());
    const QString word = u"readme-with-a-long-name.txt"_s;
    EXPECT_EQ(elideAtWords(word, metrics, metrics.horizontalAdvance(word)), word);
    const QString cut = elideAtWords(word, metrics, metrics.horizontalAdvance(word) / 2);
    EXPECT_TRUE(cut.endsWith(u"\u2026"_s) && word.startsWith(cut.chopped(1))) << cut.toStdString();
}

} // namespace
} // namespace kestrel::test
