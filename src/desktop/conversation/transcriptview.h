#pragma once

#include "desktop/conversation/scrollfollow.h"
#include "desktop/conversation/subagent.h"
#include "desktop/conversation/transcriptrows.h"
#include "desktop/state/transcriptlayout.h"
#include "desktop/text/filelinks.h"
#include "kit/core/date.h"

#include <QAbstractScrollArea>
#include <QRegion>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QUrl;

namespace kestrel {

class TurnController;

// The scrolling transcript of one conversation: a list of rows, each drawn by its kind
// (transcriptrows.h). Only the rows in view are measured and drawn, and their measures are kept
// by identity, so a long session costs what its visible rows cost. It stays at the end while
// the conversation grows, unless the reader scrolled away.
class TranscriptView : public QAbstractScrollArea, private RowHost {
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

    // What the reader selected: in a tool's preview, or across the rows' text (prompts, answers,
    // reasoning), rows taken whole as they were written.
    QString selectedText();
    void selectAll();
    // Puts the selection on the clipboard.
    void copy();
    // The hover help at a point of the viewport: a tool's or a changed file's whole path, a
    // background job's title, what the usage badge means; empty where there is none.
    QString toolTipAt(const QPoint &point);
    // A tool preview's sideways scroll; how far an unfolded reasoning block's text is scrolled.
    int previewScroll(const QString &rowID) const;
    int reasoningScroll(const QString &rowID) const;
    // How far an answer's `index`th code block or table (from its top) is scrolled sideways.
    int boxScroll(const QString &rowID, int index) const;

    // Where a web or mail link goes; the system's browser or mail program by default.
    // Hands an address to the system; false when nothing took it, which the view then says.
    using ExternalOpener = std::function<bool(const QUrl &url)>;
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
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    friend class TranscriptAccessible;
    friend class TranscriptRowAccessible;

    struct Entry {
        TranscriptLayout::Section section; // for sections; rows use `row` >= 0
        int row = -1;
        QString id;
        int height = 0; // with the gap above it
        bool measured = false;
    };
    // What lies under a viewport point: the entry's index (or none) and the probe's finding.
    std::optional<size_t> probeAt(const QPoint &point, RowProbe &probe);
    void clearSelection();
    // Does what a click on an entry found: unfold, open, follow.
    void act(size_t entry, RowHit hit, const QString &payload);
    // The entry of a row or section identity, if it is still there.
    std::optional<size_t> entryOf(const QString &id) const;

    // A place in the rows' text: an entry, and a character of what its row can select.
    struct TextEnd {
        size_t entry = 0;
        int offset = 0;
        auto operator<=>(const TextEnd &) const = default;
    };
    struct TextSelection {
        TextEnd anchor;
        TextEnd focus;
    };
    TextEnd textEndAt(const QPoint &point);
    void keepSelectionOnRows();
    // The characters of an entry's row the selection covers, [from, to).
    std::pair<int, int> selectedIn(size_t entry) const;

    // RowHost
    void animate() override;
    void heightMoving(const QString &id) override;
    void refresh() override;
    void spinning(const QRectF &where) override;

    const RowStyle &style();
    TranscriptRow &kindOf(const Entry &entry);
    RowContext context(const Entry &entry);
    int gapAbove(const Entry &entry);
    // Where an entry's row is drawn, below the gap above it, in content coordinates.
    QRect rowBox(size_t index);

    void rebuild();
    void rowsAppended();
    void refreshSections();
    void rowReplaced(int index);
    void stateChanged();
    // Places the rows anew; `changedFrom` (content y) says that nothing above it changed.
    void relayout(std::optional<int> changedFrom = std::nullopt);
    // Places the rows by their heights as known, and the scroll.
    void placeRows();
    // Puts the scroll bar where the follow says, without taking that for the reader's move.
    void placeScroll();
    // A change that shows something new at the end: glide there, or jump while loading.
    void endChanged();
    // Measures the rows in view; true when their heights moved the rows.
    bool settleVisible();
    // A first guess at an entry's height from its text's length, before it is measured.
    struct Estimator {
        int lineSpacing = 0;
        int perLine = 10; // characters
    };
    Estimator estimator() const;
    int estimate(const Entry &entry, const Estimator &by) const;
    int measure(const Entry &entry, int width);
    void followLink(const QString &href);
    TranscriptLayout::Inputs inputs() const;
    bool dark() const;
    double seconds() const;
    void motionFrame();

    TurnController &m_turn;
    std::function<Date()> m_now;
    std::vector<Entry> m_entries;
    std::vector<int> m_tops; // one more than entries: the last is the content height
    QStringList m_rowIDs;
    TranscriptLayout::RowIdentities m_ids;
    size_t m_rowEntries = 0; // the entries before the sections are the rows
    std::optional<RowStyle> m_style;
    PromptRow m_prompts;
    ReasoningRow m_reasoning{*this};
    AgentTextRow m_agentText;
    ToolRow m_tools{*this};
    SubagentRow m_subagents{*this};
    HiddenRow m_hidden;
    PlanRow m_plan;
    ChangesRow m_changes;
    ErrorRow m_error;
    BackgroundRow m_background;
    LoadingRow m_loading{*this};
    WorkingRow m_working{*this};
    bool m_selecting = false;
    size_t m_selectingEntry = 0;
    std::optional<size_t> m_barEntry; // an answer whose box's slim bar is held
    std::optional<TextSelection> m_text;
    bool m_selectingText = false;
    std::shared_ptr<const FileLinks> m_fileLinks;
    ExternalOpener m_openExternally;
    ScrollFollow m_follow;
    std::optional<ScrollFollow::Move> m_toEnd; // asked for by a change, taken by the next layout
    bool m_placing = false;
    bool m_wasRunning = false;
    bool m_hadBackground = false;
    QSet<QString> m_moving; // rows whose height was moving at the last frame
    QTimer m_motion;   // frames while anything above moves
    QTimer m_pulse;    // the working line's dot and the spinners in view
    QRegion m_spinners; // where spinners were drawn at the last paint
    QTimer m_seconds;  // the background jobs' clocks
};

} // namespace kestrel
