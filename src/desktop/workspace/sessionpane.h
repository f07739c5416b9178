#pragma once

#include "desktop/workspace/conversationseam.h"
#include "desktop/workspace/sessionpanemodel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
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
    static constexpr int columnWidth = 640;

    SessionPane(std::unique_ptr<SessionPaneModel> model, const ConversationFactory &conversation,
                QWidget *parent = nullptr);
    ~SessionPane() override;

    SessionPaneModel &model() const { return *m_model; }
    // Replaces the hosted conversation; the pane owns the widgets.
    void setConversation(ConversationParts parts);
    const ConversationParts &conversation() const { return m_parts; }
    SlashPaletteView *slashPalette() const { return m_slash; }
    QToolButton *inspectorButton() const { return m_inspector; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateSlash();
    void updateInspectorButton();

    std::unique_ptr<SessionPaneModel> m_model;
    ConversationParts m_parts;
    QVBoxLayout *m_column;
    QLabel *m_title;
    QToolButton *m_inspector;
    SlashPaletteView *m_slash;
};

} // namespace kestrel
