// Every focusable control shows where the keyboard is, in light and dark, also one whose style
// sheet draws no frame (the schedule page's flat filter chips), and a click alone lights nothing.
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"

#include "support/conversationfixture.h"
#include "support/focusrings.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A flat chip, drawn as the schedule page draws its filters.
QPushButton *chip(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setStyleSheet(u"QPushButton { border: none; border-radius: 8px; padding: 6px 12px; background: transparent; }"_s);
    return button;
}

TEST(FocusRing, TheControlWithTheKeyboardShowsARingUnlessAClickGaveItTheKeyboard)
{
    showFocusRings();
    const struct {
        const char *name;
        bool dark;
    } looks[] = {{"light", false}, {"dark", true}};
    for (const auto &look : looks) {
        SCOPED_TRACE(look.name);
        QWidget window;
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, look.dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xfa, 0xfa, 0xfa));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto *row = new QHBoxLayout(&window);
        row->setContentsMargins(12, 12, 12, 12);
        QPushButton *active = chip(u"Active"_s, &window);
        QPushButton *paused = chip(u"Paused"_s, &window);
        QPushButton *own = chip(u"Completed"_s, &window);
        keepOwnFocusRing(own);
        for (QPushButton *b : {active, paused, own})
            row->addWidget(b);
        window.resize(420, 80);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        settleEvents();
        // The window gives its first control the keyboard as it opens, and the ring goes with it.
        if (QWidget *first = QApplication::focusWidget())
            first->clearFocus();
        settleEvents();
        ASSERT_EQ(ringPixels(window, *active, look.dark), 0) << "a ring while nothing has the keyboard";

        active->setFocus(Qt::TabFocusReason);
        settleEvents();
        EXPECT_GT(ringPixels(window, *active, look.dark), 40) << "Tab onto a flat chip";

        // The ring follows the keyboard and leaves nothing behind.
        QTest::keyClick(active, Qt::Key_Tab);
        settleEvents();
        ASSERT_EQ(QApplication::focusWidget(), paused);
        EXPECT_EQ(ringPixels(window, *active, look.dark), 0);
        EXPECT_GT(ringPixels(window, *paused, look.dark), 40);

        // The keyboard coming back from elsewhere (a sheet that closed) shows where it is.
        active->setFocus(Qt::OtherFocusReason);
        settleEvents();
        EXPECT_GT(ringPixels(window, *active, look.dark), 40);

        QTest::mouseClick(paused, Qt::LeftButton);
        settleEvents();
        ASSERT_EQ(QApplication::focusWidget(), paused);
        EXPECT_EQ(ringPixels(window, *paused, look.dark), 0) << "a click lit the ring";
        EXPECT_EQ(ringPixels(window, *active, look.dark), 0);

        own->setFocus(Qt::TabFocusReason);
        settleEvents();
        EXPECT_EQ(ringPixels(window, *own, look.dark), 0) << "a second ring on a control that draws its own";

        // The focused control going away takes its ring along.
        paused->setFocus(Qt::TabFocusReason);
        settleEvents();
        delete paused;
        settleEvents();
        const QList<QWidget *> rings = window.findChildren<QWidget *>(u"focusRing"_s);
        EXPECT_TRUE(std::none_of(rings.begin(), rings.end(), [](QWidget *r) { return r->isVisible(); }))
            << "a ring stayed where the control was";
    }
}

} // namespace
} // namespace kestrel::test
