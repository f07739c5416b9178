#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

namespace kestrel {

// The locale's short time format without the seconds some locales (C among them) put in it:
// a schedule's hour or a check's moment is never told to the second.
QString shortTimeFormat(const QLocale &locale);
QString shortTimeText(QTime time, const QLocale &locale);

} // namespace kestrel
