/*
 * Builds synthetic file paths by drawing from fixed word tables with one seeded random engine, so
 * the same count and seed give the same list on each run of a build. Paths are made one after
 * another from that single stream, which makes a shorter list a prefix of a longer one with the
 * same seed.
 */
#pragma once

// A deterministic list of project-relative paths shaped like a large monorepo, shared by
// the file search benchmarks.

#include <QString>
#include <QStringList>

#include <array>
#include <random>

namespace kestrel::bench {

// Duplicates are not filtered out, so the list can hold fewer distinct paths than count.
inline QStringList generatedPaths(int count, unsigned seed = 20240611)
{
    static constexpr std::array<const char *, 12> roots{"src", "lib", "tests", "docs", "tools", "third_party",
                                                        "packages", "apps", "scripts", "assets", "include", "bench"};
    static constexpr std::array<const char *, 48> words{
        "core",    "net",     "http",    "server",   "client",  "widgets", "model",   "view",   "render", "audio",
        "video",   "image",   "parser",  "lexer",    "codegen", "runtime", "storage", "cache",  "index",  "search",
        "auth",    "crypto",  "session", "protocol", "wire",    "config",  "plugin",  "editor", "diff",   "git",
        "sync",    "ui",      "theme",   "layout",   "text",    "font",    "input",   "event",  "timer",  "thread",
        "process", "file",    "path",    "json",     "xml",     "util",    "main",    "app"};
    // The empty entry lets a name stay bare even when a suffix is drawn.
    static constexpr std::array<const char *, 16> suffixes{"", "Manager", "Service", "Handler", "Model", "View",
                                                           "Widget", "Test", "Utils", "Impl", "Factory", "Store",
                                                           "Parser", "Reader", "Writer", "Controller"};
    static constexpr std::array<const char *, 14> extensions{".cpp", ".h", ".c", ".ts", ".tsx", ".js", ".py", ".go",
                                                             ".rs", ".md", ".json", ".yaml", ".swift", ".txt"};
    std::mt19937 random(seed);
    // Captures the engine by reference, so each pick advances the shared stream; adding, dropping
    // or reordering a draw changes the paths after it. The list must not be empty, as its size is
    // the divisor.
    auto pick = [&](const auto &list) { return list[random() % list.size()]; };

    QStringList paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) {
        QString path = QString::fromLatin1(pick(roots));
        // One to six directories follow the root: a remainder of 1 gives depth 2, as in
        // src/net/http_v2/Parser.cpp.
        const int depth = 1 + int(random() % 6);
        for (int d = 0; d < depth; ++d)
            path += u'/' + QString::fromLatin1(pick(words)) + (random() % 4 == 0 ? QStringLiteral("_v2") : QString());
        QString name = QString::fromLatin1(pick(words));
        // Indexing the first character relies on every entry in words being non-empty.
        if (random() % 2)
            name[0] = name[0].toUpper();
        switch (random() % 3) {
        case 0: name += QString::fromLatin1(pick(suffixes)); break;
        case 1: name += u'_' + QString::fromLatin1(pick(words)); break;
        default: break;
        }
        path += u'/' + name + QString::fromLatin1(pick(extensions));
        paths.append(path);
    }
    return paths;
}

} // namespace kestrel::bench
