// Ranks a file of paths (one a line) for a query and prints the best ones, so the whole
// process can be timed beside other fuzzy finders on the same list:
//     bench_rank_paths paths.txt main [limit]
//     bench_rank_paths --generate 100000 > paths.txt
#include "pathcorpus.h"

#include "kit/rules/filesearch.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: bench_rank_paths FILE QUERY [LIMIT]\n       bench_rank_paths --generate COUNT\n", stderr);
    return 2;
}

void writeLines(const QStringList &lines)
{
    QByteArray out;
    for (const QString &line : lines) {
        out += line.toUtf8();
        out += '\n';
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
}

// Reads the list through one small buffer and ranks each line as it comes, so the
// process touches little more memory than the buffer and the best paths.
void rankStream(std::FILE *file, kestrel::FileSearch::Ranker &ranker)
{
    std::vector<char> buffer(size_t(1) << 16);
    size_t kept = 0; // bytes of an unfinished line carried over from the last read
    for (;;) {
        const size_t got = std::fread(buffer.data() + kept, 1, buffer.size() - kept, file);
        const size_t end = kept + got;
        size_t start = 0;
        for (size_t i = kept; i < end; ++i) {
            if (buffer[i] != '\n')
                continue;
            if (i > start)
                ranker.add(QString::fromUtf8(buffer.data() + start, qsizetype(i - start)));
            start = i + 1;
        }
        kept = end - start;
        if (got == 0) {
            if (kept > 0)
                ranker.add(QString::fromUtf8(buffer.data() + start, qsizetype(kept)));
            return;
        }
        std::copy(buffer.begin() + qsizetype(start), buffer.begin() + qsizetype(end), buffer.begin());
        if (kept == buffer.size())
            buffer.resize(buffer.size() * 2); // a line longer than the buffer
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArrayView(argv[1]) == "--generate") {
        writeLines(kestrel::bench::generatedPaths(std::atoi(argv[2])));
        return 0;
    }
    if (argc < 3 || argc > 4)
        return usage();
    std::FILE *file = std::fopen(argv[1], "rb");
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    kestrel::FileSearch::Ranker ranker(QString::fromLocal8Bit(argv[2]), argc == 4 ? std::atoi(argv[3]) : 50);
    rankStream(file, ranker);
    std::fclose(file);
    writeLines(ranker.results());
    return 0;
}
