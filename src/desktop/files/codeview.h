#pragma once

#include "desktop/text/codehighlighter.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <memory>
#include <optional>

namespace kestrel {

// The file viewer's code: plain text at once, syntax colours when the highlighter has them,
// a gutter of line numbers, a line revealed on request, and an editable form whose colours
// follow the typing once it pauses. Colours are layout formats, so they never enter the undo
// history nor count as an edit.
class CodeView : public QPlainTextEdit {
    Q_OBJECT
public:
    // The pause in typing after which the colours are brought up to date.
    static constexpr std::chrono::milliseconds restyleDelay{400};

    explicit CodeView(QWidget *parent = nullptr);
    ~CodeView() override;

    // Shows `text` of `path`. The same text in the same look changes nothing; a new text of the
    // same path keeps the reader's place; another path starts at the top. With a `draft` the
    // view edits that document in place instead, at the place the reader was.
    void showText(const QString &text, const QString &path, std::optional<int> line,
                  const std::shared_ptr<QTextDocument> &draft, bool dark);
    bool editing() const { return m_draft != nullptr; }
    // Selects line `line` (1-based) and scrolls it to the middle; nothing outside the text.
    void revealLine(int line);

    double gutterWidth() const { return m_gutterWidth; }
    // How many colouring jobs have been applied; for tests that watch the pause.
    int colourings() const { return m_colourings; }
    // The lines coloured by the last colouring: all of them, or the screen's ahead of the rest.
    std::pair<int, int> colouredLines() const { return m_colouredLines; }
    QTimer &restyleTimer() { return m_restyle; }

Q_SIGNALS:
    // The user changed the text (never the colours).
    void edited();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class Gutter;
    friend class Gutter;

    void setText(const QString &text, bool keepPosition);
    // Shows `document` (the draft, or the view's own) where the old one was scrolled to.
    void swapDocument(QTextDocument *document);
    // Colours `text`; a long file read anew gets the lines around `line` (or the top) first.
    void colour(const QString &text, std::optional<int> line = std::nullopt);
    // The styled lines of the text from character `offset` on.
    void apply(const CodeHighlighter::Styled &styled, int offset = 0);
    void recount();
    double pointScale() const;
    void paintGutter(QPaintEvent *event);

    Gutter *m_gutter;
    QTimer m_restyle;
    double m_gutterWidth = 32;
    std::optional<QString> m_shownText;
    std::optional<QString> m_shownPath;
    std::optional<bool> m_shownDark;
    std::optional<int> m_shownLine;
    std::optional<QString> m_language;
    // The view's own text, shown while not editing; the draft while editing.
    QTextDocument *m_own;
    std::shared_ptr<QTextDocument> m_draft;
    bool m_dark = false;
    int m_colourings = 0;
    std::pair<int, int> m_colouredLines{0, 0};
    quint64 m_job = 0;
    // Owners of the highlighter's jobs: a newer one of each kind drops the older unstarted one.
    QObject m_fileJobs;
    QObject m_editJobs;
    QObject m_screenJobs;
};

} // namespace kestrel
