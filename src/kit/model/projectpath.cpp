/*
 * Turns client paths into pieces below a project root, first by text alone and then against the
 * disk. `components` decides whether a path lies under the root and yields its relative form,
 * which `resolveOnDisk` follows link by link from the real root; both build on `normalize`.
 */
#include "kit/model/projectpath.h"

#include <QFileInfo>

namespace kestrel::ProjectPath {

QStringList normalize(QStringView path)
{
    QStringList kept;
    for (QStringView piece : path.split(u'/', Qt::SkipEmptyParts)) {
        if (piece == u".")
            continue;
        if (piece == u"..") {
            // At the top ".." has nothing to remove and is dropped: "/../a/./b/../c" gives a, c.
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(piece.toString());
    }
    return kept;
}

std::optional<QString> components(const QString &path, const QString &root)
{
    const QStringList rootPieces = normalize(root);
    if (path.startsWith(u'/')) {
        const QStringList pieces = normalize(path);
        if (pieces.size() < rootPieces.size())
            return std::nullopt;
        // Whole pieces are compared, not text, so "/a/bc" is not taken to lie under "/a/b".
        for (qsizetype i = 0; i < rootPieces.size(); ++i) {
            if (pieces[i] != rootPieces[i])
                return std::nullopt;
        }
        return pieces.mid(rootPieces.size()).join(u'/');
    }
    QStringList kept;
    for (QStringView piece : QStringView(path).split(u'/', Qt::SkipEmptyParts)) {
        if (piece == u".")
            continue;
        if (piece == u"..") {
            // Refused here rather than ignored as in `normalize`: "a/../../b" empties the list and
            // then climbs once more, so it gives nothing instead of "b".
            if (kept.isEmpty())
                return std::nullopt;
            kept.removeLast();
            continue;
        }
        kept.append(piece.toString());
    }
    return kept.join(u'/');
}

QStringList ancestors(const QString &relative)
{
    const QStringList pieces = relative.split(u'/', Qt::SkipEmptyParts);
    QStringList result;
    // Stops before the full length, so the path itself is left out; a single piece has no
    // ancestors.
    for (qsizetype i = 1; i < pieces.size(); ++i)
        result.append(pieces.first(i).join(u'/'));
    return result;
}

std::optional<QString> resolveOnDisk(const QString &root, const QString &relative)
{
    // The canonical root is needed because link targets come back canonical too and are compared
    // with it as text; it is empty when the root doesn't exist.
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realRoot.isEmpty())
        return std::nullopt;
    const auto inside = [&](const QString &p) {
        // The added slash keeps "/a/bc" from counting as inside "/a/b"; a root of "/" already ends
        // with one.
        return p == realRoot || p.startsWith(realRoot.endsWith(u'/') ? realRoot : QString(realRoot + u'/'));
    };
    QString current = realRoot;
    for (const QString &piece : normalize(relative)) {
        const QString next = current.endsWith(u'/') ? QString(current + piece) : QString(current + u'/' + piece);
        const QFileInfo info(next);
        if (info.isSymLink()) {
            // canonicalFilePath resolves the whole chain; empty means it dangles, and a
            // dangling link would be followed outside on create.
            const QString target = info.canonicalFilePath();
            if (target.isEmpty() || !inside(target))
                return std::nullopt;
            // The walk goes on from the link's target, so later pieces are looked up where they
            // really live.
            current = target;
        } else {
            // A piece that doesn't exist is no link either, so it is appended as it stands.
            current = next;
        }
    }
    return current;
}

} // namespace kestrel::ProjectPath
