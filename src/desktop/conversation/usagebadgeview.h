#pragma once

#include "desktop/style/motion.h"
#include "kit/model/turnusage.h"

#include <QTimer>
#include <QWidget>

#include <optional>

namespace kestrel {

// The last turn's usage as a badge of its own: the context ring when the model's window is
// known, and the figure in the badge's tint with digits that keep their width. Screen readers
// and the tooltip get the spoken form. Hidden while there is no usage.
class UsageBadgeView : public QWidget {
    Q_OBJECT
public:
    explicit UsageBadgeView(QWidget *parent = nullptr, Motion::Clock clock = {});

    void setUsage(const std::optional<TurnUsage> &usage);
    const std::optional<TurnUsage> &usage() const { return m_usage; }
    // The ring's filled share as drawn at this moment.
    double ringShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QFont caption() const;
    int ringDiameter() const;
    double now() const;

    std::optional<TurnUsage> m_usage;
    Transition m_ring;
    bool m_ringShown = false;
    Motion::Clock m_clock;
    QTimer m_frames;
};

} // namespace kestrel
