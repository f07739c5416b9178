#include "kit/wire/refusallog.h"

#include "support/logcapture.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel::Wire {
namespace {

TEST(RefusalLog, CountsEachAddressApartAndNamesWhatItCannotTell)
{
    test::LogCapture log;
    RefusalLog refusals;
    for (int i = 0; i < 99; ++i)
        refusals.note(u"192.0.2.1"_s, u"Eve"_s);
    refusals.note(u""_s, u"Eve"_s);
    refusals.note(u"192.0.2.1"_s, u"Mallory\n"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed for 'Eve' from 192.0.2.1"_s, u"auth failed for 'Eve' from an unknown address"_s,
                           u"auth failed for 'Mallory?' from 192.0.2.1, 100 refusals"_s}));
}

TEST(RefusalLog, AddressesBeyondTheTableShareOneCount)
{
    test::LogCapture log;
    RefusalLog refusals;
    for (qsizetype i = 0; i < RefusalLog::maxAddresses; ++i)
        refusals.note(u"10.0.%1.%2"_s.arg(i / 256).arg(i % 256), u"Eve"_s);
    log.clear();
    for (int i = 0; i < 250; ++i)
        refusals.note(u"2001:db8::%1"_s.arg(i, 0, 16), u"Eve"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed for 'Eve' from other addresses"_s,
                           u"auth failed for 'Eve' from other addresses, 100 refusals"_s,
                           u"auth failed for 'Eve' from other addresses, 200 refusals"_s}));
    // An address already counted keeps its own count.
    refusals.note(u"10.0.0.0"_s, u"Eve"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s).size(), 3);
}

} // namespace
} // namespace kestrel::Wire
