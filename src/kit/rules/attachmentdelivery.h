#pragma once

#include "kit/model/attachment.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringView>

namespace kestrel {

// How a file picked for a prompt reaches the model: read by the model itself (images,
// PDFs), written into the prompt as text, or refused.
struct AttachmentDelivery {
    enum class Kind { text, image, pdf, tooLarge, unreadable };

    Kind kind = Kind::unreadable;
    QString text; // the file's content, for Kind::text only

    static AttachmentDelivery textOf(QString content) { return {Kind::text, std::move(content)}; }

    // The largest file sent as text.
    static constexpr qsizetype maxTextBytes = 1048576;
    // How much of a file of unknown type is looked at for NUL bytes.
    static constexpr qsizetype sniffBytes = 8192;

    static const QSet<QString> &textMimeTypes();
    static const QSet<QString> &textExtensions();

    static AttachmentDelivery classify(QStringView mime, QStringView name, const QByteArray &data);
    // The same for an attachment; data that is not standard base64 is unreadable.
    static AttachmentDelivery classify(const Attachment &attachment);
    // An attachment's bytes: standard base64 with padding and nothing else (no line
    // breaks, no blanks); anything else gives nothing.
    static std::optional<QByteArray> decodedData(const Attachment &attachment);
    // The inline form of a text file: a header line and the text in a Markdown fence
    // longer than any run of backticks inside it.
    static QString promptText(QStringView name, QStringView text);
    // The content test for files whose type says nothing.
    static bool looksLikeText(const QByteArray &data);

    bool operator==(const AttachmentDelivery &) const = default;
};

// The lower-cased extension of a file name's last component: what follows its last ".",
// empty when there is none or the name only starts with a ".".
QString lowerCasedExtension(QStringView name);

} // namespace kestrel
