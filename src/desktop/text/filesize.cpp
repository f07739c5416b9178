/*
 * Formats a byte count: small sizes are written in bytes, and from 1000 on the value is divided by
 * 1000 until it fits its unit, then rounded to that unit's decimals.
 */
#include "desktop/text/filesize.h"

#include <array>
#include <cmath>

namespace kestrel {

QString fileSizeText(qint64 bytes)
{
    using namespace Qt::StringLiterals;
    if (bytes <= 0)
        return u"Zero KB"_s;
    if (bytes == 1)
        return u"1 byte"_s;
    if (bytes < 1000)
        return QString::number(bytes) + u" bytes"_s;
    struct Unit {
        const char16_t *name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{{{u"KB", 0}, {u"MB", 1}, {u"GB", 2}, {u"TB", 2}, {u"PB", 2}, {u"EB", 2}}};
    double value = double(bytes) / 1000;
    std::size_t unit = 0;
    // A value that rounds up to 1000 of one unit is written as 1 of the next.
    while (unit + 1 < units.size() && std::round(value * std::pow(10, units[unit].decimals)) >= 1000 * std::pow(10, units[unit].decimals)) {
        // 999,500 bytes is 999.5 KB, which would round to 1000, so it becomes 0.9995 and reads "1
        // MB".
        value /= 1000;
        ++unit;
    }
    QString number = QString::number(value, 'f', units[unit].decimals);
    // Without a decimal point the zeros belong to the number, as in "100 KB".
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.'))
            number.chop(1);
    }
    return number + u' ' + QString::fromUtf16(units[unit].name);
}

} // namespace kestrel
