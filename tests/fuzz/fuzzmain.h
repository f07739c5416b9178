#pragma once

// What every fuzz target shares: a Qt core application for the objects that need one, logs
// silenced (refusals would flood the output), and a check that stops the run on a broken
// invariant as a crash the fuzzer reports.

#include <QCoreApplication>

#include <cstdlib>
#include <cstdio>

namespace kestrel::fuzz {

inline void initialize(int *argc, char ***argv)
{
    qputenv("QT_LOGGING_RULES", "*=false");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication app(*argc, *argv);
}

inline void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace kestrel::fuzz
