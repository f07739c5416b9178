#pragma once

#include "desktop/style/motion.h"

#include <QStyledItemDelegate>

namespace kestrel {

// Draws a row of the Files tab's list: the tree's chevron, symbol, name and marks at its depth,
// or a quick-open result's symbol, name and folder. Only rows in sight are drawn.
class FileRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit FileRowDelegate(bool dark, QObject *parent = nullptr);
    // What a loading folder's spinner turns on; steady seconds unless a test moves time by hand.
    void setClock(Motion::Clock clock) { m_clock = std::move(clock); }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    bool m_dark;
    Motion::Clock m_clock = Motion::steadySeconds;
};

} // namespace kestrel
