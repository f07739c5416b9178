#pragma once

#include "desktop/engines/previewengines.h"

#include <QLabel>

namespace kestrel {

// What a web, PDF or media preview shows where the previews module could not be loaded: that it
// cannot be shown, and why, rather than an empty pane.
inline QString previewMissingText(const QString &error = engines::loadError())
{
    return QStringLiteral("This preview can't be shown: ") + error + u'.';
}

inline QLabel *previewMissingLabel(const QString &error)
{
    auto *label = new QLabel(previewMissingText(error));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(20, 20, 20, 20);
    return label;
}

} // namespace kestrel
