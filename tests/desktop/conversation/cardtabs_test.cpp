#include "desktop/conversation/cardwidgets.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

QStringList s_warnings;

// The next widget Tab goes to.
QWidget *nextTab(QWidget *from)
{
    QWidget *next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

void keepWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        s_warnings.append(message);
}

// A holder that is not yet in the window of the chain's first widget (a composer its pane has
// not placed yet) is left out without a word from Qt, and joins the chain once placed.
TEST(CardTabs, AHolderOutsideTheWindowJoinsOncePlaced)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *first = new QPushButton(QStringLiteral("first"));
    column->addWidget(first);
    auto *cards = new QWidget;
    auto *allow = new QPushButton(QStringLiteral("Allow"), cards);
    column->addWidget(cards);
    auto composer = std::make_unique<QWidget>();
    auto *send = new QPushButton(QStringLiteral("Send"), composer.get());

    s_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
    CardTabs tabs;
    tabs.order(first, {cards, composer.get()});
    qInstallMessageHandler(previous);
    EXPECT_TRUE(s_warnings.isEmpty()) << s_warnings.join(u'\n').toStdString();
    EXPECT_EQ(nextTab(first), allow);

    column->addWidget(composer.release());
    tabs.order(first, {cards, send->parentWidget()});
    EXPECT_EQ(nextTab(allow), send);
}

} // namespace
} // namespace kestrel
