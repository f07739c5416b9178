/*
 * Sorts paths into display kinds by the extension of the last path component, looked up in three
 * fixed sets. `isMedia` tells which files are wanted as bytes, and `of` later picks the kind from
 * the same extension plus what was actually read. Both test the same sets and "pdf", so a media
 * type added to one has to be known to the other.
 */
#include "kit/model/filekind.h"

namespace kestrel {

const QSet<QString> &FileKind::imageExtensions()
{
    static const QSet<QString> set{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                   QStringLiteral("gif"), QStringLiteral("heic"), QStringLiteral("heif"),
                                   QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("tif"),
                                   QStringLiteral("tiff"), QStringLiteral("ico"), QStringLiteral("icns")};
    return set;
}

const QSet<QString> &FileKind::audioExtensions()
{
    static const QSet<QString> set{QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("aac"),
                                   QStringLiteral("wav"), QStringLiteral("aif"), QStringLiteral("aiff"),
                                   QStringLiteral("aifc"), QStringLiteral("caf"), QStringLiteral("flac")};
    return set;
}

const QSet<QString> &FileKind::videoExtensions()
{
    static const QSet<QString> set{QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mov")};
    return set;
}

QString FileKind::extension(QStringView path)
{
    // Trailing slashes go first, so "a/b.png/" still gives "png"; a path of slashes alone ends up
    // empty and has no extension.
    while (path.endsWith(u'/'))
        path.chop(1);
    // Without a slash `lastIndexOf` gives -1, so the slice starts at 0 and takes the whole path.
    const QStringView name = path.sliced(path.lastIndexOf(u'/') + 1);
    // The last dot counts, even a leading one: "a.tar.gz" gives "gz" and ".profile" gives
    // "profile".
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.sliced(dot + 1).toString().toLower();
}

bool FileKind::isMedia(QStringView path)
{
    const QString ext = extension(path);
    return imageExtensions().contains(ext) || ext == u"pdf" || audioExtensions().contains(ext)
        || videoExtensions().contains(ext);
}

FileKind FileKind::of(QStringView path, bool hasText, bool hasData)
{
    const QString ext = extension(path);
    // `hasText` plays no part for media: an image without bytes is binary even if text was read.
    if (imageExtensions().contains(ext))
        return hasData ? image : binary;
    if (ext == u"pdf")
        return hasData ? pdf : binary;
    if (audioExtensions().contains(ext))
        return hasData ? audio : binary;
    if (videoExtensions().contains(ext))
        return hasData ? video : binary;
    if (!hasText)
        return binary;
    // "svg" is not among the image extensions, so it gets this far and depends on text, not bytes.
    if (ext == u"svg")
        return svg;
    if (ext == u"html" || ext == u"htm")
        return html;
    if (ext == u"md" || ext == u"markdown" || ext == u"mdx")
        return markdown;
    return text;
}

} // namespace kestrel
