#include "desktop/style/alertbox.h"

#include "desktop/style/elidedlabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

namespace kestrel {
namespace {

// What a title bar spends besides the title: the window's icon, its close, maximise and
// minimise buttons and their padding (Qt allows for 50 pixels, which the usual window managers
// outgrow and then cut the title in the middle).
constexpr int titleBarExtras = 160;
// A longer title is cut at its end, by words, rather than making the box wider than a window.
constexpr int longestTitle = 560;

} // namespace

QMessageBox *alertBox(const QString &title, QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    // Title bars draw in a bold face of about the application's size.
    QFont bold = QApplication::font();
    bold.setBold(true);
    const QString shown = elideAtWords(title, QFontMetrics(bold), longestTitle);
    box->setWindowTitle(shown);
    const int width = QFontMetrics(bold).horizontalAdvance(shown) + titleBarExtras;
    // On the label, which the box keeps: it lays itself out anew (its grid made again) when the
    // informative text or the buttons come, and sizes itself to its layout's minimum.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        label->setMinimumWidth(width);
    return box;
}

QMessageBox *showUnopenedAddress(const QUrl &url, QWidget *parent)
{
    const bool mail = url.scheme() == u"mailto";
    const QString what = mail ? url.path() : url.host().isEmpty() ? url.toDisplayString() : url.host();
    QMessageBox *box = alertBox(QStringLiteral("Couldn't open ") + what, parent);
    box->setInformativeText(QStringLiteral("This computer has no program set up to open ")
                            + (mail ? QStringLiteral("mail addresses") : QStringLiteral("web pages"))
                            + QStringLiteral(": no launcher such as xdg-open was found, or none took it."));
    box->addButton(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

} // namespace kestrel
