#pragma once

#include "desktop/conversation/previewtext.h"
#include "desktop/conversation/reasoning.h"
#include "desktop/conversation/scrollfollow.h"
#include "desktop/conversation/subagent.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/style/motion.h"
#include "desktop/text/codehighlighter.h"
#include "desktop/text/filelinks.h"
#include "desktop/text/markdowntext.h"
#include "kit/core/date.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QTextDocument;
class QUrl;

namespace kestrel {

class TurnController;
struct Painting;

// Agent text as the transcript shows it: its Markdown as rich text, every source character escaped.
QString agentTextHtml(const QString &text, const MarkdownText::Context &context);

// The scrolling transcript of one conversation. Only the rows in view are measured and drawn,
// and their measures are kept by identity, so a long session costs what its visible rows cost.
// It stays at the end while the conversation grows, unless the reader scrolled away.
class TranscriptView : public QAbstractScrollArea {
    Q_OBJECT
public:
    TranscriptView(TurnController &turn, std::function<Date()> now, QWidget *parent = nullptr);
    ~TranscriptView() override;

    // Whether the view follows the end of the conversation.
    bool stuckToBottom() const { return m_follow.following(); }
    // How many rows have been measured exactly so far (the rest are estimated).
    int measuredCount() const;
    // Follows the end again and shows it at once.
    void scrollToEnd();
    // Where the rows are drawn, across the viewport: the column the cards below share.
    TranscriptLayout::Span column() const;

    // The project's file index: mentions of its files in agent text become links. Nothing
    // until the index has loaded.
    void setFileLinks(std::shared_ptr<const FileLinks> links);
    // What the animations show at this moment: a reasoning block's text window (its height in
    // pixels), the context ring's fraction, the working line's opacity; and whether any moves.
    std::optional<double> reasoningWindow(const QString &rowID) const;
    double ringFraction() const;
    double workingOpacity() const;
    bool animating() const { return m_motion.isActive(); }
    // Whether the view is on its way to the end of the conversation.
    bool gliding() const;

    // The text selected in a tool's preview, and that preview's sideways scroll.
    QString selectedText() const;
    int previewScroll(const QString &rowID) const;

    // Where a web or mail link goes; the system's browser or mail program by default.
    using ExternalOpener = std::function<void(const QUrl &url)>;
    void setExternalOpener(ExternalOpener opener);

Q_SIGNALS:
    void openRoute(const SubagentRoute &route);
    // A project file to show, at its line when one is given.
    void openFile(const FileLinks::Target &target);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    struct Entry {
        TranscriptLayout::Section section; // for sections; rows use `row` >= 0
        int row = -1;
        QString id;
        int height = 0;
        bool measured = false;
    };
    enum class Hit { none, reasoning, subagent, file, link, preview, previewText };
    // A point to find what is clickable under it, while laying an entry out.
    struct Probe {
        QPoint at;
        Hit hit = Hit::none;
        QString payload;
        PreviewText::Position textAt; // previewText: the character the point is at
        QString dragging;             // a preview being selected in: its text is found anywhere
    };
    struct TextCache {
        std::shared_ptr<QTextDocument> document;
        QString text;
        int width = 0;
        bool dark = false;
    };

    // A tool's preview: its code with colours once highlighted, collapsed to its first lines.
    struct Preview {
        QString code;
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
    Preview &preview(const QString &id, const QString &code, const std::optional<QString> &file, bool dark);
    int previewBlock(QPainter *p, Preview &preview, const QRect &box, const Painting &g, Probe *probe,
                     const QString &id);
    // What lies under a viewport point: the entry's index (or none) and the probe's finding.
    std::optional<size_t> probeAt(const QPoint &point, Probe &probe);
    void clearSelection();

    void rebuild();
    void rowsAppended();
    void refreshSections();
    void rowReplaced(int index);
    void stateChanged();
    void relayout();
    // Puts the scroll bar where the follow says, without taking that for the reader's move.
    void placeScroll();
    // A change that shows something new at the end: glide there, or jump while loading.
    void endChanged();
    void settleVisible();
    // A first guess at an entry's height from its text's length, before it is measured.
    struct Estimator {
        int lineSpacing = 0;
        int perLine = 10; // characters
    };
    Estimator estimator() const;
    int estimate(const Entry &entry, const Estimator &by) const;
    int measure(const Entry &entry, int width);
    // Lays one entry out at the top of `rect`: draws it when given a painter, finds what a probe
    // points at, and returns its height. Measuring and drawing share this one code.
    int layoutEntry(QPainter *p, const Entry &entry, const QRect &rect, Probe *probe);
    int textBlock(QPainter *p, const Entry &entry, const QString &text, const QRect &box, const Painting &g,
                  Probe *probe);
    void followLink(const QString &href);
    void updateReasoning();
    ReasoningState &reasoning(const QString &id);
    TranscriptLayout::Inputs inputs() const;
    bool dark() const;
    double seconds() const;
    void animate();
    void motionFrame();

    TurnController &m_turn;
    std::function<Date()> m_now;
    std::vector<Entry> m_entries;
    std::vector<int> m_tops; // one more than entries: the last is the content height
    QStringList m_rowIDs;
    TranscriptLayout::RowIdentities m_ids;
    size_t m_rowEntries = 0; // the entries before the sections are the rows
    QHash<QString, ReasoningState> m_reasoning;
    QHash<QString, bool> m_reasoningActive;
    QHash<QString, TextCache> m_text;
    QHash<QString, Preview> m_previews;
    QString m_selected;  // the preview holding the selection
    bool m_selecting = false;
    size_t m_selectingEntry = 0;
    std::shared_ptr<const FileLinks> m_fileLinks;
    ExternalOpener m_openExternally;
    ScrollFollow m_follow;
    std::optional<ScrollFollow::Move> m_toEnd; // asked for by a change, taken by the next layout
    bool m_placing = false;
    bool m_wasRunning = false;
    bool m_hadBackground = false;
    // A reasoning block folds and unfolds its text window, and is live or not.
    struct Fold {
        Transition height;
        bool active = false;
        bool expanded = false;
    };
    QHash<QString, Fold> m_folds;
    QSet<QString> m_moving; // folds that were moving at the last frame
    Transition m_ring;
    bool m_ringShown = false;
    QString m_workingText;
    Transition m_workingFade{1};
    QTimer m_motion;   // frames while anything above moves
    QTimer m_pulse;    // the working line's dot
    QTimer m_seconds;  // the background jobs' clocks
};

} // namespace kestrel
