/*
 * Checks how mentions of project files in text become links and what a click on a link does.
 * FileLinks resolves a token against a list of indexed paths, writes the result as an application
 * link with an optional line, and reads such links back. linkify applies this to the runs of a
 * text, and LinkAction::forLink decides whether an address opens a file, goes to an outside
 * program or is ignored. The tests use literal paths and need no files on disk.
 */
#include "desktop/text/filelinks.h"
#include "desktop/text/linkaction.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using Target = FileLinks::Target;

TEST(FileLinks, ResolvesTokensToIndexedFiles)
{
    // Indexed paths are relative to the root, which is given here with a trailing slash and in the
    // later tests without one. The two main.c files make the bare name ambiguous, and a/b.c is
    // also the end of x/a/b.c.
    const FileLinks links(u"/p/proj/"_s, {u"src/app/main.c"_s, u"test/main.c"_s, u"a/b.c"_s, u"x/a/b.c"_s,
                                          u"docs/read me.md"_s, u"Makefile"_s});
    // A partial path resolves only when a single indexed file ends with it, so app/main.c is found
    // and main.c is not. An absolute path must lie under the root as a directory: /p/proj-old
    // merely begins with the same characters. Quotes, brackets and closing punctuation around a
    // token are dropped. Of a line range the first line counts, so #L7-L9 gives 7, and a number
    // too large for a 32-bit integer loses the line but keeps the file.
    const struct {
        QString token;
        std::optional<Target> expected;
    } cases[] = {
        {u"main.c"_s, std::nullopt}, // two indexed files end with it
        {u"app/main.c"_s, Target{u"src/app/main.c"_s, {}}},
        {u"test/main.c"_s, Target{u"test/main.c"_s, {}}},
        {u"a/b.c"_s, Target{u"a/b.c"_s, {}}}, // an exact path beats a trailing part
        {u"/p/proj/test/main.c"_s, Target{u"test/main.c"_s, {}}},
        {u"/p/other/a/b.c"_s, std::nullopt},
        {u"/p/proj-old/a/b.c"_s, std::nullopt},
        {u"/p/proj/"_s, std::nullopt},
        {u"./a/b.c"_s, Target{u"a/b.c"_s, {}}},
        {u"`a/b.c`"_s, Target{u"a/b.c"_s, {}}},
        {u"(\"a/b.c\")."_s, Target{u"a/b.c"_s, {}}},
        {u"[a/b.c]:"_s, Target{u"a/b.c"_s, {}}},
        {u"a/b.c:12:5-14"_s, Target{u"a/b.c"_s, 12}},
        {u"a/b.c#L7-L9"_s, Target{u"a/b.c"_s, 7}},
        {u"a/b.c:99999999999"_s, Target{u"a/b.c"_s, {}}},
        {u"https://host/a/b.c"_s, std::nullopt},
        {u"Makefile"_s, Target{u"Makefile"_s, {}}},
        {u"read me.md"_s, Target{u"docs/read me.md"_s, {}}},
        {u"nowhere.c"_s, std::nullopt},
        {u"``"_s, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        EXPECT_EQ(links.resolve(c.token), c.expected);
    }
}

TEST(FileLinks, LinksRoundTrip)
{
    // The space and the percent sign have to be escaped in the link. An unescaped percent in
    // 50%.txt could be misread as the start of an escape when the link is parsed.
    for (const Target &target : {Target{u"src/main.c"_s, {}}, Target{u"docs/read me.md"_s, 12}, Target{u"a/50%.txt"_s, 3}}) {
        SCOPED_TRACE(target.path.toStdString());
        const auto url = FileLinks::link(target);
        ASSERT_TRUE(url);
        EXPECT_TRUE(url->startsWith(u"kestrelapp-file://file/"_s));
        EXPECT_EQ(url->contains(u'?'), target.line.has_value());
        EXPECT_FALSE(url->contains(u' '));
        EXPECT_EQ(FileLinks::parseLink(*url), target);
    }
    // Parsing hands on a negative line as it was written, while text that is not a number drops
    // the line and keeps the path. Judging the range is left to the caller.
    EXPECT_EQ(FileLinks::parseLink(u"kestrelapp-file://file/x.c?line=-3"_s), (Target{u"x.c"_s, -3}));
    EXPECT_EQ(FileLinks::parseLink(u"kestrelapp-file://file/x.c?line=ten"_s), (Target{u"x.c"_s, {}}));
    EXPECT_FALSE(FileLinks::parseLink(u"kestrelapp-file://file/"_s));
    EXPECT_FALSE(FileLinks::parseLink(u"https://file/x.c"_s));
}

TEST(FileLinks, LinkifyMarksMentionsAndLeavesWrittenLinks)
{
    const FileLinks links(u"/p"_s, {u"src/app/main.c"_s, u"README.md"_s});
    // The first run mixes one indexed mention with two that must stay plain: a file name inside a
    // web address, and a path that is not in the index. The last run names an indexed file but
    // already carries a link of its own.
    const InlineText runs{
        {u"Edit src/app/main.c:3, not http://x/README.md or src/app/other.c; "_s},
        {u"README.md#L2"_s, false, false, false, true},
        {u" "_s},
        {u"main.c"_s, false, false, false, false, u"https://site"_s},
    };
    const InlineText linked = links.linkify(runs);
    // The first run is split in three around its mention. The link covers the :3 but not the comma
    // after it, and the visible text stays as written. The README.md run keeps its flag and gains
    // a link, while the written link to the site is left alone.
    const InlineText expected{
        {u"Edit "_s},
        {u"src/app/main.c:3"_s, false, false, false, false, u"kestrelapp-file://file/src/app/main.c?line=3"_s},
        {u", not http://x/README.md or src/app/other.c; "_s},
        {u"README.md#L2"_s, false, false, false, true, u"kestrelapp-file://file/README.md?line=2"_s},
        {u" "_s},
        {u"main.c"_s, false, false, false, false, u"https://site"_s},
    };
    EXPECT_EQ(linked, expected);
}

TEST(FileLinks, ClickedLinksOpenOnlyProjectFilesAndSafeAddresses)
{
    const FileLinks links(u"/p/proj"_s, {u"src/x.c"_s});
    using Kind = LinkAction::Kind;
    const struct {
        QString href;
        const FileLinks *links;
        Kind kind;
        Target file;
    } cases[] = {
        {u"kestrelapp-file://file/src/x.c?line=4"_s, nullptr, Kind::openFile, {u"src/x.c"_s, 4}},
        {u"kestrelapp-file://file/other/y.c"_s, nullptr, Kind::openFile, {u"other/y.c"_s, {}}},
        {u"kestrelapp-file://file/src/x.c?line=0"_s, nullptr, Kind::openFile, {u"src/x.c"_s, {}}},
        {u"kestrelapp-file://file/../../etc/passwd"_s, nullptr, Kind::ignore, {}},
        {u"kestrelapp-file://file//etc/passwd"_s, nullptr, Kind::ignore, {}},
        {u"src/x.c"_s, &links, Kind::openFile, {u"src/x.c"_s, {}}},
        {u"file:///p/proj/src/x.c"_s, &links, Kind::openFile, {u"src/x.c"_s, {}}},
        {u"file:///etc/passwd"_s, &links, Kind::ignore, {}},
        {u"https://example.com/a"_s, &links, Kind::openExternally, {}},
        {u"http://example.com"_s, nullptr, Kind::openExternally, {}},
        {u"mailto:me@example.com"_s, nullptr, Kind::openExternally, {}},
        {u"file:///etc/passwd"_s, nullptr, Kind::ignore, {}},
        {u"javascript:alert(1)"_s, nullptr, Kind::ignore, {}},
        {u"ssh://host"_s, nullptr, Kind::ignore, {}},
        {u"smb://share/x"_s, nullptr, Kind::ignore, {}},
        {u"https://"_s, nullptr, Kind::ignore, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.href.toStdString());
        const LinkAction action = LinkAction::forLink(c.href, c.links);
        EXPECT_EQ(action.kind, c.kind);
        // The table leaves the file blank for the other kinds, so it is compared only where a file
        // should open.
        if (c.kind == Kind::openFile) {
            EXPECT_EQ(action.file, c.file);
        }
        if (c.kind == Kind::openExternally) {
            // The address must reach the outside program exactly as it stood in the text.
            EXPECT_EQ(action.url.toString(), c.href);
        }
    }
}

} // namespace
} // namespace kestrel
