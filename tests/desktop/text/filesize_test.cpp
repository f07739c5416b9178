/*
 * Feeds fileSizeText byte counts from below zero up to the largest qint64 and compares the exact
 * text, unit and decimals included.
 */
#include "desktop/text/filesize.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

TEST(FileSizeText, DecimalUnitsWithTheirOwnPrecision)
{
    // KB shows no decimals, MB at most one and GB two, with trailing zeros dropped: 1500000 gives
    // 1.5 MB, while 999500 rounds past 999 KB and becomes 1 MB.
    const struct {
        qint64 bytes;
        QString text;
    } cases[] = {
        {-5, u"Zero KB"_s},       {0, u"Zero KB"_s},        {1, u"1 byte"_s},          {2, u"2 bytes"_s},
        {999, u"999 bytes"_s},    {1000, u"1 KB"_s},        {1499, u"1 KB"_s},         {1500, u"2 KB"_s},
        {2048, u"2 KB"_s},        {999499, u"999 KB"_s},    {999500, u"1 MB"_s},       {1500000, u"1.5 MB"_s},
        {2000000, u"2 MB"_s},     {26214400, u"26.2 MB"_s}, {1234567890, u"1.23 GB"_s}, {1200000000, u"1.2 GB"_s},
        {999999999999, u"1 TB"_s}, {std::numeric_limits<qint64>::max(), u"9.22 EB"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fileSizeText(c.bytes), c.text);
    }
}

} // namespace
} // namespace kestrel
