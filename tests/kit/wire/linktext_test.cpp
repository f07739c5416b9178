#include "kit/wire/linktext.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// How old a Mac's record in the cloud folder is, as a failure says it.
TEST(LinkText, AgesInTheUnitThatReads)
{
    const struct {
        qint64 seconds;
        const char16_t *text;
    } cases[] = {
        {-30, u"0 s"}, {12, u"12 s"}, {119, u"119 s"}, {120, u"2 minutes"}, {3192, u"53 minutes"},
        {7199, u"119 minutes"}, {7200, u"2 hours"}, {172799, u"47 hours"}, {172800, u"2 days"}, {10 * 86400, u"10 days"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(LinkText::roughAge(c.seconds), QString::fromUtf16(c.text));
    }
    EXPECT_EQ(LinkText::cloudAddressesSilent(3192, u"192.0.2.2:50727"_s, 45),
              u"the cloud folder, where your Mac's record (written 53 minutes ago) names 192.0.2.2:50727; nothing "
              u"answered there for 45 s"_s);
}

} // namespace
} // namespace kestrel
