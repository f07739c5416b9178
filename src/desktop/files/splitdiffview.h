#pragma once

#include "desktop/text/splitdiffmodel.h"

#include <QListView>

namespace kestrel {

// One changed file's diff: side by side from 700 points up, unified below or when asked.
// Rows are measured and drawn only as they scroll into view; Ctrl+C copies the chosen rows.
class SplitDiffView : public QListView {
    Q_OBJECT
public:
    explicit SplitDiffView(QWidget *parent = nullptr);

    void setDiff(const FileDiff &diff);
    void setForceUnified(bool force);
    SplitDiffModel &model() { return m_model; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    SplitDiffModel m_model;
};

} // namespace kestrel
