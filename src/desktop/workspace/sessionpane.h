#pragma once

#include "desktop/state/transcriptlayout.h"
#include "desktop/style/motion.h"
#include "desktop/workspace/conversationseam.h"
#include "desktop/workspace/sessionpanemodel.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;
class QLineEdit;
class QSplitter;
class QToolButton;
class QVBoxLayout;

namespace kestrel {

class SlashPaletteView;

// The detail pane for one conversation: its title bar with the inspector button, the
// conversation's transcript, the slash suggestions and the composer, each at most 640 wide
// and centred. Made anew for every pane identity.
class SessionPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int columnWidth = TranscriptLayout::columnWidth;
    // What the conversation's column holds inside its margins: the transcript, the cards, the
    // suggestions and the composer's panel line up on it.
    static constexpr int contentWidth = columnWidth - 2 * TranscriptLayout::gutter;
    // The inspector column's bounds, and its width until the user drags its edge.
    struct Widths {
        int minimum;
        int ideal;
        int maximum;
    };
    static constexpr Widths inspectorWidth{300, 380, 760};

    SessionPane(std::unique_ptr<SessionPaneModel> model, const ConversationFactory &conversation,
                QWidget *parent = nullptr);
    ~SessionPane() override;

    SessionPaneModel &model() const { return *m_model; }
    // Replaces the hosted conversation; the pane owns the widgets.
    void setConversation(ConversationParts parts);
    const ConversationParts &conversation() const { return m_parts; }
    SlashPaletteView *slashPalette() const { return m_slash; }
    // The suggestions' place above the composer: it opens and closes, and grows or shrinks with
    // their count, over a short ease-out while the list fades in or out.
    QWidget *slashHolder() const { return m_slashHolder; }
    double slashOpacity() const;
    // The clock the pane's motions run on; a test's moved by hand.
    void setClock(Motion::Clock clock);
    QLabel *title() const { return m_title; }
    // The window's title for the same pane: a new conversation's becomes its session's.
    void setTitle(const QString &title);
    QToolButton *inspectorButton() const { return m_inspector; }
    // The conversation and the inspector side by side; the user drags the edge between them.
    QSplitter *split() const { return m_split; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int wantedInspectorWidth() const;
    void placeSplit();
    void applyLook();
    void updateSlash();
    void moveSlash();
    void placeSlash();
    void updateInspectorButton();
    void updateInspector();

    std::unique_ptr<SessionPaneModel> m_model;
    ConversationParts m_parts;
    QSplitter *m_split;
    QVBoxLayout *m_column;
    QHBoxLayout *m_bar;
    QLabel *m_title;
    QToolButton *m_inspector;
    SlashPaletteView *m_slash;
    QWidget *m_slashHolder;
    int m_slashNatural = 0; // the list's own height, as it was last shown
    Transition m_slashHeight;
    Transition m_slashFade;
    Motion::Clock m_clock = Motion::steadySeconds;
    QTimer m_slashMotion;
};

} // namespace kestrel
