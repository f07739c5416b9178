#pragma once

#include "desktop/conversation/reasoning.h"
#include "desktop/conversation/transcriptrow.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/style/drawing.h"
#include "desktop/style/motion.h"
#include "desktop/text/codehighlighter.h"
#include "kit/core/date.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <optional>

class QTextDocument;

namespace kestrel {

class FileLinks;

// The row kinds of the transcript, one class each; every kind keeps what it laid out per row id,
// within a bound, and drops it all on a change of style.

// What the person wrote, in a bubble at the right, with the names of the files it carried.
class PromptRow final : public TranscriptRow {
public:
    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void restyle() override { m_laid.clear(); }
    QString selectable(const RowContext &c, int width) override;
    int offsetAt(const RowContext &c, const QRect &box, QPoint at) override;

private:
    struct Laid {
        QString text;
        int width = 0;
        TranscriptLayout::UserPrompt prompt;
        bool body = false;
        int bubbleWidth = 0;
        int textWidth = 0;
        int indent = 0; // of the names, past the paperclip
        int clip = 0;
        int namesTop = 0;
        WrappedHeight textHeight;
        WrappedHeight namesHeight;
        int height = 0;
    };
    const Laid &laidOut(const RowContext &c, int width);
    // Where the prompt's text starts in a row drawn in `box`.
    static QPoint textOrigin(const Laid &laid, const QRect &box);
    QHash<QString, Laid> m_laid;
};

// What the model thought: a head line that folds and unfolds a window of its text, live (the
// newest lines in view) while it thinks.
class ReasoningRow final : public TranscriptRow {
public:
    explicit ReasoningRow(RowHost &host) : m_host(host) {}

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;
    void restyle() override { m_text.clear(); }
    // Its text, while it shows.
    QString selectable(const RowContext &c, int width) override;
    int offsetAt(const RowContext &c, const QRect &box, QPoint at) override;

    // The rows changed: the last two may have started or stopped thinking.
    void follow(const QList<TurnPart> &rows, const QStringList &ids, bool running, Date now);
    // A click on a finished block's head line.
    void toggle(const QString &id, bool active, Date now);
    // The wheel over an unfolded block's text window, `dy` pixels down; false when the window
    // is not there or already at that end, so the transcript scrolls instead.
    bool scroll(const RowContext &c, const QRect &box, QPoint at, int dy);
    int scrollOf(const QString &id) const { return m_scroll.value(id); }
    // The text window's height at `now`, for blocks shown so far.
    std::optional<double> window(const QString &id, double now) const;
    // The blocks whose window moves at `now`.
    QSet<QString> moving(double now) const;
    // Whether a block's text glides after its newest line or its chevron turns at `now`: drawn
    // again, with nothing measured anew.
    bool gliding(double now) const;
    void clear();

private:
    struct Fold {
        Transition height;
        bool active = false;
        bool expanded = false;
        Transition follow;  // how far the live text is scrolled up to show its newest line
        Transition chevron; // degrees the head's chevron is turned
    };
    struct Text {
        QString text;
        int width = 0;
        WrappedHeight height;
    };
    struct Laid {
        bool active = false;
        int headHeight = 0;
        int natural = 0; // the window the text asks for now
        WrappedHeight text;
    };
    ReasoningState &state(const QString &id, Date now);
    // The height of text the window shows, whole lines, and how far the text must be scrolled
    // up for its newest line to be in view.
    int shownHeight(const RowContext &c, const Laid &laid, int window) const;
    int newestAbove(const RowContext &c, const Laid &laid, int window) const;
    Laid laidOut(const RowContext &c, int width);
    int windowAt(const QString &id, const Laid &laid, bool expanded, double now) const;
    int heightOf(const Laid &laid, int window) const;
    // The text's window in a row drawn in `box`, and where the text starts (above the window
    // while it thinks: the newest lines are in view).
    struct Placed {
        QRect window;
        QPoint origin;
    };
    Placed placed(const RowContext &c, const Laid &laid, const QRect &box, int window) const;

    RowHost &m_host;
    QHash<QString, ReasoningState> m_states;
    QHash<QString, bool> m_active;
    QHash<QString, Fold> m_folds;
    QHash<QString, Text> m_text;
    QHash<QString, int> m_scroll; // how far an unfolded block's text is scrolled
};

// The agent's answer: its Markdown as rich text, links to the web, mail and project files. Each
// code block and table is a box of its own, never wrapped, that the reader scrolls sideways (the
// wheel sideways or with Shift, or the slim bar under it); the row's text runs through them all.
class AgentTextRow final : public TranscriptRow {
public:
    AgentTextRow();
    ~AgentTextRow() override;

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;
    void restyle() override { m_documents.clear(); }
    int unchangedAbove(const RowContext &c) const override;
    // The text as shown; copied whole, the Markdown it was written in.
    QString selectable(const RowContext &c, int width) override;
    // The plain text between two positions of a laid-out document: a table's row on one line,
    // its cells separated by tabs.
    static QString plainOf(const QTextDocument &document, int from, int to);
    int offsetAt(const RowContext &c, const QRect &box, QPoint at) override;
    QString copied(const RowContext &c, int width, int from, int to) override;
    // Mentions of the project's files link to them; none until the index is in.
    void setFileLinks(const FileLinks *links);

    // Scrolls the box under `at` sideways by `dx` pixels (content moves right for a positive
    // one); false where no box there is wider than the column.
    bool scroll(const RowContext &c, const QRect &box, QPoint at, int dx);
    // A press on a box's slim bar takes hold of it (true); a drag then moves it, until let go.
    bool grabBar(const RowContext &c, const QRect &box, QPoint at);
    bool dragBar(const RowContext &c, const QRect &box, QPoint at);
    void releaseBar() { m_grab.reset(); }
    bool onBar(const RowContext &c, const QRect &box, QPoint at);
    // A selection dragged past a box's side edge scrolls it on by as much; true when it moved.
    bool followDrag(const RowContext &c, const QRect &box, QPoint at);
    // How far the row's `index`th box (code blocks and tables, from the top) is scrolled.
    int scrollOf(const QString &id, int index) const;

private:
    struct Piece;
    struct Document;
    Document &document(const RowContext &c, int width);
    // Adds streamed characters at a piece's end in the look it ends with; answers how far down
    // (from its top) it still draws as before.
    static int grow(Piece &piece, const QString &added);
    // The box piece whose slim bar lies under a point, if any.
    Piece *barAt(Document &laid, const QRect &box, QPoint at);
    QHash<QString, std::shared_ptr<Document>> m_documents;
    QHash<QString, QList<int>> m_scroll; // per row, each box's sideways scroll
    struct Grab {
        QString id;
        int index = 0;
        int offset = 0; // from the thumb's left edge to the pointer
    };
    std::optional<Grab> m_grab;
    const FileLinks *m_fileLinks = nullptr;
};

// A tool call: its status and title, the file it touched (a link), and a preview of its output
// whose text can be selected and scrolled sideways.
class ToolRow final : public TranscriptRow {
public:
    explicit ToolRow(RowHost &host);
    ~ToolRow() override;

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;

    // The reader's hand on the previews: selecting text in one, scrolling one sideways, showing
    // all of one's lines.
    void select(const QString &id, PreviewText::Position at);
    bool extendSelection(PreviewText::Position to);
    bool clearSelection();
    QString selectedText() const;
    // The preview holding the selection, if any.
    const QString &selected() const { return m_selected; }
    bool scroll(const QString &id, int dx);
    int scrollOf(const QString &id) const;
    void toggleExpanded(const QString &id);

private:
    // A tool's preview: its code with colours once highlighted, collapsed to its first lines.
    struct Preview {
        QString code;
        QStringList lines;
        bool dark = false;
        bool requested = false;
        std::optional<CodeHighlighter::Styled> styled;
        bool expanded = false;
        // Code runs out of the box rather than wrap: the reader scrolls it sideways.
        int scrollX = 0;
        int contentWidth = 0;
        int viewWidth = 0;
        std::optional<PreviewText::Selection> selection;
    };
    struct Block;
    Preview &preview(const QString &id, const QString &code, const std::optional<QString> &file, bool dark);
    const Preview *existing(const QString &id) const;
    Block block(const RowContext &c, const QString &code, bool expanded, const QRect &box) const;
    int previewHeight(const RowContext &c, const QString &code, int width) const;
    void paintPreview(const RowContext &c, QPainter &p, Preview &preview, const QRect &box);
    void probePreview(const RowContext &c, const Preview &preview, const QRect &box, RowProbe &probe) const;

    RowHost &m_host;
    QHash<QString, Preview> m_previews;
    QString m_selected; // the preview holding the selection
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A subagent's card: its status, its agent, what it was asked, and the way to its session.
class SubagentRow final : public TranscriptRow {
public:
    explicit SubagentRow(RowHost &host) : m_host(host) {}

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;
    void restyle() override { m_laid.clear(); }

private:
    struct Laid {
        QString description;
        int width = 0;
        int textLeft = 0;
        int textWidth = 0;
        WrappedHeight descriptionHeight;
        int height = 0;
    };
    const Laid &laidOut(const RowContext &c, int width);
    RowHost &m_host;
    QHash<QString, Laid> m_laid;
};

// A part the transcript does not show takes no room.
class HiddenRow final : public TranscriptRow {
public:
    int measure(const RowContext &, int) override { return 0; }
    void paint(const RowContext &, QPainter &, const QRect &) override {}
    RowAccess accessible(const RowContext &) override { return {}; }
};

// The plan: the turn's to-dos and how far they are.
class PlanRow final : public TranscriptRow {
public:
    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void restyle() override { m_height.reset(); }

private:
    struct Measured {
        QList<TodoItem> todos;
        int width = 0;
        int height = 0;
    };
    std::optional<Measured> m_height;
};

// The files the turn changed, each with its line counts; a file that is still there opens.
class ChangesRow final : public TranscriptRow {
public:
    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;
};

// The turn's error under a warning sign.
class ErrorRow final : public TranscriptRow {
public:
    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
};

// Work the agent left running: each job with its clock, and what the list means.
class BackgroundRow final : public TranscriptRow {
public:
    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;
};

// A transcript still on its way.
class LoadingRow final : public TranscriptRow {
public:
    explicit LoadingRow(RowHost &host) : m_host(host) {}

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;

private:
    RowHost &m_host;
};

// The line under a turn: while it runs, a pulsing dot and what the agent does (a new activity
// fading in); and the turn's usage with its context ring (filling towards a new share).
class WorkingRow final : public TranscriptRow {
public:
    explicit WorkingRow(RowHost &host) : m_host(host) {}

    int measure(const RowContext &c, int width) override;
    void paint(const RowContext &c, QPainter &p, const QRect &box) override;
    RowAccess accessible(const RowContext &c) override;
    void hitTest(const RowContext &c, const QRect &box, RowProbe &probe) override;

    // How wide the usage badge at the row's right end is, ring and all.
    static int usageWidth(const RowContext &c);
    double ringFraction(double now) const { return m_ring.value(now); }
    double workingOpacity(double now) const { return m_fade.value(now); }
    bool moving(double now) const { return m_ring.running(now) || m_fade.running(now); }

private:
    void paintWorking(const RowContext &c, QPainter &p, const QRect &box);
    void paintUsage(const RowContext &c, QPainter &p, const QRect &box);

    RowHost &m_host;
    QString m_text;
    Transition m_fade{1};
    Transition m_ring;
    bool m_ringShown = false;
};

} // namespace kestrel
