#include "desktop/style/alertbox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>

namespace kestrel {
namespace {

// What a title bar spends besides the title: the window's icon, its close, maximise and
// minimise buttons and their padding (Qt allows for 50 pixels, which the usual window managers
// outgrow and then cut the title in the middle).
constexpr int titleBarExtras = 160;

} // namespace

QMessageBox *alertBox(const QString &title, QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    // Title bars draw in a bold face of about the application's size.
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int width = QFontMetrics(bold).horizontalAdvance(title) + titleBarExtras;
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return box;
}

} // namespace kestrel
