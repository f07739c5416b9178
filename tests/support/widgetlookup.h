#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

namespace kestrel::test {

// The shown button of a text inside a widget, as a person would find it; null when none shows.
inline QPushButton *visibleButton(QWidget &in, const QString &text)
{
    for (QPushButton *b : in.findChildren<QPushButton *>()) {
        if (b->text() == text && b->isVisible())
            return b;
    }
    return nullptr;
}

} // namespace kestrel::test
