#pragma once

#include "desktop/style/designcolors.h"

#include <QWidget>

#include <optional>

namespace kestrel {

// Draws a text in square block-letter cells, one rectangle per filled cell.
class BrandWordmarkWidget : public QWidget {
    Q_OBJECT
public:
    BrandWordmarkWidget(QString text, double height, AdaptiveColor color, QWidget *parent = nullptr);

    void setSweep(std::optional<double> sweep);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    double m_height;
    AdaptiveColor m_color;
    std::optional<double> m_sweep;
};

} // namespace kestrel
