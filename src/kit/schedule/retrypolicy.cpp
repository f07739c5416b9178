/*
 * Judges failures by status code or by words in the error text, and due times by their lateness.
 * The functions keep no state and don't call one another.
 */
#include "kit/schedule/retrypolicy.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace kestrel::RetryPolicy {

bool isRetryable(int status)
{
    constexpr std::array retryable{408, 425, 429, 500, 502, 503, 504, 529};
    return std::find(retryable.begin(), retryable.end(), status) != retryable.end();
}

bool isTransient(const std::optional<QString> &name, const std::optional<QString> &message)
{
    QStringList present;
    if (name)
        present.append(name->toLower());
    if (message)
        present.append(message->toLower());
    if (present.isEmpty())
        return false;
    // Name and message are searched as one text, so a marker may span both: "Rate" and "Limit hit"
    // join to "rate limit hit".
    const QString text = present.join(u' ');
    constexpr std::array markers{u"rate limit", u"overloaded", u"capacity", u"429", u"529", u"temporarily"};
    return std::any_of(markers.begin(), markers.end(),
                       [&](const char16_t *marker) { return text.contains(QStringView(marker)); });
}

Disposition disposition(Date due, Date now, std::chrono::duration<double> grace)
{
    // With a grace of 60 seconds, a lateness of -1 is notDue, 60 is runLate and 61 is missed.
    const double lateness = now.sinceReference - due.sinceReference;
    if (lateness < 0)
        return Disposition::notDue;
    return lateness <= grace.count() ? Disposition::runLate : Disposition::missed;
}

} // namespace kestrel::RetryPolicy
