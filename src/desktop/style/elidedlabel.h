#pragma once

#include <QLabel>

class QFontMetrics;

namespace kestrel {

// `text` cut at its end to fit `width`, with "…": after the last whole word that fits, or within
// the first word when not even that fits.
QString elideAtWords(const QString &text, const QFontMetrics &metrics, int width);

// One line of plain text cut at its end where its place is narrower than the text (by words
// where they fit), whole in its tip and to a screen reader. It asks for the whole text's width
// and takes any less.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QString text = {}, QWidget *parent = nullptr);

    void setWholeText(QString text);
    const QString &whole() const { return m_text; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();

    QString m_text;
};

} // namespace kestrel
