#include "kit/core/characters.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Markdown, file links, the composer, attachments and wildcards all split text with these, so a
// character that is both, or neither where it should be one, shows in all of them at once.
TEST(Characters, LineBreaksAndBlanksAreApart)
{
    const struct {
        char32_t c;
        bool lineBreak;
        bool blank;
    } cases[] = {
        {U'\n', true, false},     {U'\v', true, false},    {U'\f', true, false},     {U'\r', true, false},
        {0x85, true, false},      {0x2028, true, false},   {0x2029, true, false},    {U'\t', false, true},
        {U' ', false, true},      {0xA0, false, true},     {0x3000, false, true},    {0x2009, false, true},
        {U'a', false, false},     {0x09 - 1, false, false}, {0x0E, false, false},    {0x200B, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(uint(c.c));
        EXPECT_EQ(isLineBreak(c.c), c.lineBreak);
        EXPECT_EQ(isLineBreak(QChar(char16_t(c.c))), c.lineBreak);
        EXPECT_EQ(isBlank(QChar(char16_t(c.c))), c.blank);
    }
}

} // namespace
} // namespace kestrel
