// A warning box is wide enough for its title bar to show the whole title beside the window
// manager's icon and buttons, however short the rest of the box is.
#include "desktop/style/alertbox.h"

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

} // namespace
} // namespace kestrel::test
