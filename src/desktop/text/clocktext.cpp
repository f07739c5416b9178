/*
 * Formats times in the locale's short form with the seconds and the separator before them cut out:
 * "HH:mm:ss" becomes "HH:mm".
 */
#include "desktop/text/clocktext.h"

#include <QRegularExpression>

namespace kestrel {

using namespace Qt::StringLiterals;

QString shortTimeFormat(const QLocale &locale)
{
    QString format = locale.timeFormat(QLocale::ShortFormat);
    static const QRegularExpression seconds(u"[:.]ss"_s);
    format.remove(seconds);
    return format;
}

QString shortTimeText(QTime time, const QLocale &locale) { return locale.toString(time, shortTimeFormat(locale)); }

} // namespace kestrel
