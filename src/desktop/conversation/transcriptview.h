#pragma once

#include "desktop/conversation/reasoning.h"
#include "desktop/conversation/subagent.h"
#include "desktop/conversation/transcriptlayout.h"
#include "desktop/files/codehighlighter.h"
#include "desktop/markdown/filelinks.h"
#include "desktop/markdown/markdowntext.h"
#include "kit/core/date.h"

#include <QAbstractScrollArea>
#include <QHash>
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
    bool stuckToBottom() const { return m_stuck; }
    // How many rows have been measured exactly so far (the rest are estimated).
    int measuredCount() const;
    void scrollToEnd();
    // Where the rows are drawn, across the viewport: the column the cards below share.
    TranscriptLayout::Span column() const;

    // The project's file index: mentions of its files in agent text become links. Nothing
    // until the index has loaded.
    void setFileLinks(std::shared_ptr<const FileLinks> links);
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
    enum class Hit { none, reasoning, subagent, file, link, preview };
    // A point to find what is clickable under it, while laying an entry out.
    struct Probe {
        QPoint at;
        Hit hit = Hit::none;
        QString payload;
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
    };
    Preview &preview(const QString &id, const QString &code, const std::optional<QString> &file, bool dark);
    int previewBlock(QPainter *p, const Preview &preview, const QRect &box, const Painting &g, Probe *probe,
                     const QString &id);

    void rebuild();
    void rowsAppended();
    void refreshSections();
    void rowReplaced(int index);
    void stateChanged();
    void relayout();
    void settleVisible();
    int estimate(const Entry &entry) const;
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
    std::shared_ptr<const FileLinks> m_fileLinks;
    ExternalOpener m_openExternally;
    bool m_stuck = true;
    bool m_wasRunning = false;
    bool m_hadBackground = false;
    QTimer m_pulse;    // the working line's dot
    QTimer m_seconds;  // the background jobs' clocks
};

} // namespace kestrel
