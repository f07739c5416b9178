#include "desktop/workspace/conflictbanner.h"

#include "desktop/state/localservices.h"

namespace kestrel {

ConflictBanner::ConflictBanner(LocalServices *services, QWidget *parent) : QLabel(parent), m_services(services)
{
    setObjectName(QStringLiteral("conflictBanner"));
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContentsMargins(12, 8, 12, 8);
    setAutoFillBackground(true);
    // The warning look of the platform: its highlighted text on its highlight is legible in
    // the light and the dark look alike.
    setBackgroundRole(QPalette::Highlight);
    setForegroundRole(QPalette::HighlightedText);
    if (m_services)
        connect(m_services, &LocalServices::changed, this, &ConflictBanner::follow);
    follow();
}

void ConflictBanner::follow()
{
    const std::optional<QString> text = m_services ? m_services->bannerText() : std::nullopt;
    setText(text ? QStringLiteral("\u26A0\uFE0E ") + QString(*text).replace(u'\n', QStringLiteral("\n\u26A0\uFE0E "))
                 : QString());
    setVisible(text.has_value());
}

} // namespace kestrel
