// Ranks a file of paths (one a line) for a query and prints the best ones, so the whole
// process can be timed beside other fuzzy finders on the same list:
//     bench_rank_paths paths.txt main [limit]
//     bench_rank_paths --generate 100000 > paths.txt
#include "pathcorpus.h"

#include "kit/rules/filesearch.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

int usage()
{
    std::fputs("usage: bench_rank_paths FILE QUERY [LIMIT]\n       bench_rank_paths --generate COUNT\n", stderr);
    return 2;
}

// One decode of the whole file, then lines as views into it: the list costs no
// allocation per path.
QList<QStringView> splitLines(const QString &text)
{
    QList<QStringView> lines;
    lines.reserve(text.size() / 48);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        if (end > start)
            lines.append(QStringView(text).sliced(start, end - start));
        start = end + 1;
    }
    return lines;
}

template <class List>
void writeLines(const List &lines)
{
    QByteArray out;
    for (const auto &line : lines) {
        out += line.toUtf8();
        out += '\n';
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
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
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const qsizetype limit = argc == 4 ? std::atoi(argv[3]) : 50;
    const QString text = QString::fromUtf8(file.readAll());
    const QList<QStringView> paths = splitLines(text);
    writeLines(kestrel::FileSearch::rank(paths, QString::fromLocal8Bit(argv[2]), limit));
    return 0;
}
