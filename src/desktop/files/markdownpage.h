#pragma once

#include "desktop/text/markdowntext.h"

#include <QScrollArea>
#include <QUrl>

#include <vector>

class QScrollBar;
class QTextBrowser;

namespace kestrel {

// A Markdown file rendered as the transcript renders an answer, cut into the same pieces: the
// text flows in a column at most 760 points wide at the pane's leading edge, and each code block
// and table is a rounded box of its own, never wrapped, that scrolls sideways by itself (the
// wheel sideways or with Shift, or the slim bar in its bottom padding). The page scrolls down.
class MarkdownPage : public QScrollArea {
    Q_OBJECT
public:
    explicit MarkdownPage(QWidget *parent = nullptr);

    // The same text in the same look keeps the reader's place.
    void display(const QString &text, const MarkdownText::Context &context);

    // The text of each piece, from the top; and each box's sideways scroller, from the top.
    QList<QTextBrowser *> texts() const;
    QList<QScrollArea *> boxes() const;
    // The widget the pieces sit in, as wide as the pane.
    QWidget *column() const { return widget(); }

Q_SIGNALS:
    void linkActivated(const QUrl &url);

protected:
    bool viewportEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    class Box;
    struct Piece {
        QTextBrowser *text = nullptr;
        Box *box = nullptr; // a code block's or table's, else none
    };
    QTextBrowser *makeText(const QString &html, bool boxed, const MarkdownText::Context &context);
    void layOut();

    std::vector<Piece> m_pieces;
    QString m_shown;
    QColor m_shownBackground;
    int m_spacing = 11;
};

} // namespace kestrel
