/*
 * Sorts a file into image, PDF, inline text, too large or unreadable, and formats inline text for
 * a prompt. An Attachment is base64-decoded first, then its bytes go with the type and name to the
 * three-argument overload. There the declared type is tried first, then the name, and the content
 * only when the type says nothing. The size limit and strict UTF-8 decoding come last and hold for
 * text alone. promptText stands apart and works on text already decoded.
 */
#include "kit/rules/attachmentdelivery.h"

#include "kit/core/utf8.h"

namespace kestrel {

namespace {

// "Text/HTML; charset=utf-8" gives "text/html". An empty type gives an empty string, which
// classify takes as saying nothing.
QString baseType(QStringView mime)
{
    const QString lower = mime.toString().toLower();
    const QStringList pieces = lower.split(u';', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.first();
}

} // namespace

QString lowerCasedExtension(QStringView name)
{
    QStringView component = name;
    while (component.endsWith(u'/'))
        component.chop(1);
    // Without a slash lastIndexOf gives -1, so the slice starts at 0 and keeps the whole name.
    component = component.sliced(component.lastIndexOf(u'/') + 1);
    const qsizetype dot = component.lastIndexOf(u'.');
    // -1 means no dot and 0 a name like ".gitignore"; neither has an extension.
    if (dot <= 0)
        return {};
    return component.sliced(dot + 1).toString().toLower();
}

const QSet<QString> &AttachmentDelivery::textMimeTypes()
{
    // Built once, on the first call, so the returned reference stays valid. Entries must be lower
    // case because classify looks up a lower-cased type.
    static const QSet<QString> types = [] {
        QSet<QString> set;
        for (const char *type :
             {"application/json", "application/xml", "application/yaml", "application/x-yaml", "application/toml",
              "application/javascript", "application/typescript", "application/x-sh", "application/x-shellscript",
              "application/sql", "application/x-httpd-php", "application/x-python", "application/x-ndjson",
              "application/ld+json", "application/rtf"})
            set.insert(QString::fromLatin1(type));
        return set;
    }();
    return types;
}

const QSet<QString> &AttachmentDelivery::textExtensions()
{
    static const QSet<QString> extensions = [] {
        QSet<QString> set;
        for (const char *ext :
             {"txt",   "md",    "markdown", "json",   "jsonl",   "jsonc", "yaml",  "yml",    "toml",       "xml",
              "csv",   "tsv",   "log",      "ini",    "cfg",     "conf",  "env",   "sh",     "zsh",        "bash",
              "fish",  "py",    "rb",       "js",     "mjs",     "cjs",   "ts",    "tsx",    "jsx",        "swift",
              "m",     "h",     "c",        "cc",     "cpp",     "hpp",   "cs",    "java",   "kt",         "go",
              "rs",    "php",   "sql",      "html",   "htm",     "css",   "scss",  "less",   "vue",        "svelte",
              "graphql", "proto", "tex",    "rst",    "org",     "diff",  "patch", "lock",   "gradle",     "cmake",
              "make",  "mk",    "dockerfile", "plist"})
            set.insert(QString::fromLatin1(ext));
        return set;
    }();
    return extensions;
}

AttachmentDelivery AttachmentDelivery::classify(QStringView mime, QStringView name, const QByteArray &data)
{
    const QString base = baseType(mime);
    // Must precede the "+xml" test below: "image/svg+xml" is an image here, not text. Images and
    // PDFs return without a look at their bytes or size.
    if (base.startsWith(u"image/"))
        return {Kind::image, {}};
    if (base == u"application/pdf")
        return {Kind::pdf, {}};

    // "Dockerfile" has no dot and so no extension, hence its own test on the name.
    const bool textual = base.startsWith(u"text/") || textMimeTypes().contains(base) || base.endsWith(u"+json")
                         || base.endsWith(u"+xml") || textExtensions().contains(lowerCasedExtension(name))
                         || name.toString().toLower() == u"dockerfile";
    if (!textual) {
        // Only a type that says nothing lets the content speak for itself.
        if (!(base.isEmpty() || base == u"application/octet-stream") || !looksLikeText(data))
            return {Kind::unreadable, {}};
    }
    // Exactly 1048576 bytes still pass. A file of unknown type over the limit never gets here,
    // since looksLikeText turns it down, and it ends as unreadable instead.
    if (data.size() > maxTextBytes)
        return {Kind::tooLarge, {}};
    if (auto text = decodeStrictUtf8(data))
        return textOf(std::move(*text));
    return {Kind::unreadable, {}};
}

std::optional<QByteArray> AttachmentDelivery::decodedData(const Attachment &attachment)
{
    // The platform decoder also accepts unpadded input, which the attachment format forbids.
    if (attachment.data.size() % 4 != 0)
        return std::nullopt;
    // Checked before toLatin1, which cannot represent every character and may drop or replace
    // some.
    for (const QChar c : attachment.data) {
        if (c.unicode() >= 0x80)
            return std::nullopt;
    }
    // Without the abort option the decoder would skip invalid characters and still return bytes.
    auto decoded = QByteArray::fromBase64Encoding(attachment.data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

AttachmentDelivery AttachmentDelivery::classify(const Attachment &attachment)
{
    const auto bytes = decodedData(attachment);
    if (!bytes)
        return {Kind::unreadable, {}};
    return classify(attachment.mime, attachment.name, *bytes);
}

bool AttachmentDelivery::looksLikeText(const QByteArray &data)
{
    if (data.isEmpty() || data.size() > maxTextBytes)
        return false;
    // NUL is valid UTF-8 but rare in text, so it is tested apart from decoding, and only within
    // the window.
    const QByteArrayView window = QByteArrayView(data).first(std::min(data.size(), sniffBytes));
    if (window.contains('\0'))
        return false;
    // A good window is enough here, as classify still decodes all the bytes before calling them
    // text.
    if (decodeStrictUtf8(window))
        return true;
    // The window may have cut a multi-byte character in two.
    return decodeStrictUtf8(data).has_value();
}

QString AttachmentDelivery::promptText(QStringView name, QStringView text)
{
    // One backtick longer than the longest run inside, counted in one pass so that a
    // megabyte of backticks costs no more than any other megabyte.
    qsizetype longestRun = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        // "a``b```" has runs of 2 and 3, so the fence becomes 4 backticks.
        run = c == u'`' ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
    }
    const QString fence(std::max<qsizetype>(3, longestRun + 1), u'`');
    QString out = QStringLiteral("Attached file: ") + name + u'\n' + fence + lowerCasedExtension(name) + u'\n' + text;
    // The closing fence must start its own line; text already ending in a newline gets no second
    // one.
    if (!text.endsWith(u'\n'))
        out.append(u'\n');
    out.append(fence);
    return out;
}

} // namespace kestrel
