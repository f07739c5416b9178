/*
 * Shows as much of a text as the label has room for. The whole text stays in m_text while QLabel
 * holds the shortened one, and refit() derives the second from the first after a new text, size or
 * font. The cutting itself is left to elideAtWords(), which keeps no state.
 */
#include "desktop/style/elidedlabel.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace kestrel {

QString elideAtWords(const QString &text, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis = QStringLiteral("\u2026");
    // The longest run of whole words that fits with the ellipsis after it.
    for (qsizetype end = text.lastIndexOf(u' '); end > 0; end = text.lastIndexOf(u' ', end - 1)) {
        // For "one two three" this tries "one two…", then "one…"; if neither fits, the text is cut
        // between characters below.
        const QString head = text.left(end).trimmed();
        if (!head.isEmpty() && metrics.horizontalAdvance(head + ellipsis) <= width)
            return head + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

ElidedLabel::ElidedLabel(QString text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setWholeText(std::move(text));
}

void ElidedLabel::setWholeText(QString text)
{
    m_text = std::move(text);
    setToolTip(m_text);
    setAccessibleName(m_text);
    updateGeometry();
    refit();
}

QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    // Measured from m_text, not from the shown text: a shortened label would otherwise ask only
    // for its shortened width and not grow back.
    return {fontMetrics().horizontalAdvance(m_text) + margins.left() + margins.right() + 1, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        refit();
    }
}

void ElidedLabel::refit()
{
    const QString shown = elideAtWords(m_text, fontMetrics(), std::max(contentsRect().width(), 1));
    // setText() makes QLabel ask for a new layout, which can resize the label and lead back here,
    // so an unchanged text isn't set again.
    if (text() != shown)
        setText(shown);
}

} // namespace kestrel
