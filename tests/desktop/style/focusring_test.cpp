// Every focusable control shows where the keyboard is, in light and dark, also one whose style
// sheet draws no frame (the schedule page's flat filter chips), and a click alone lights nothing.
#include "desktop/pages/settingspage.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"

#include "support/conversationfixture.h"
#include "support/focusrings.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cmath>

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

// Relative luminance, as contrast between colours is measured.
double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Tabbed onto, a switch and an orange button show the one ring outside them, in a colour that
// stands 3:1 against the surface around it, light and dark; the button's face stays as it was
// (no focus frame of the style's over its label).
TEST(FocusRing, SwitchesAndFilledButtonsShowOneRingThatStandsOutAgainstTheirSurface)
{
    showFocusRings();
    for (const bool dark : {false, true}) {
        for (const QColor &around : {DesignColors::background.resolve(dark), DesignColors::surface.resolve(dark),
                                     DesignColors::fill.resolve(dark)}) {
            SCOPED_TRACE(std::string(dark ? "dark on " : "light on ") + around.name().toStdString());
            QWidget window;
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, around);
            window.setPalette(palette);
            window.setAutoFillBackground(true);
            auto *row = new QHBoxLayout(&window);
            row->setContentsMargins(16, 16, 16, 16);
            row->setSpacing(16);
            auto *toggle = new Switch(&window);
            toggle->setChecked(true);
            auto *filled = new QPushButton(u"Allow Once"_s, &window);
            filled->setStyleSheet(u"QPushButton { background: %1; color: white; border: 1px solid transparent;"
                                  " border-radius: 8px; padding: 0 14px; min-height: 26px; }"_s
                                      .arg(DesignColors::accent.resolve(dark).name()));
            auto *other = new QPushButton(u"Always"_s, &window);
            for (QWidget *w : {static_cast<QWidget *>(toggle), static_cast<QWidget *>(filled), static_cast<QWidget *>(other)})
                row->addWidget(w);
            window.resize(360, 70);
            window.show();
            QApplication::setActiveWindow(&window);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            other->setFocus(Qt::TabFocusReason);
            settleEvents();
            const QImage face = filled->grab().toImage();

            EXPECT_GT(contrast(DesignColors::focusRing.resolve(dark), around), 3.0);
            toggle->setFocus(Qt::TabFocusReason);
            settleEvents();
            EXPECT_GT(ringPixels(window, *toggle, dark), 60) << "the switch's ring";
            EXPECT_EQ(ringPixels(window, *filled, dark), 0) << "a second ring";

            QTest::keyClick(toggle, Qt::Key_Tab);
            settleEvents();
            ASSERT_EQ(QApplication::focusWidget(), filled);
            EXPECT_GT(ringPixels(window, *filled, dark), 60) << "the button's ring";
            EXPECT_EQ(ringPixels(window, *toggle, dark), 0) << "the ring left behind";
            EXPECT_EQ(filled->grab().toImage(), face) << "something drawn over the button's face";
        }
    }
}

} // namespace
} // namespace kestrel::test
