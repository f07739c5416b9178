/*
 * Turns attachments into JSON prompt parts, with AttachmentDelivery::classify() deciding the form
 * of each. part() gives back either an object or an error worded by one of the two message
 * functions, and parts() calls it in turn for a whole list.
 */
#include "kit/rules/promptparts.h"

#include "kit/rules/attachmentdelivery.h"

namespace kestrel::PromptParts {

// The limit is fixed wording here, not read from the classifier, so the two have to be changed
// together.
QString tooLargeMessage(const QString &name)
{
    return name + QStringLiteral(" is too large to send as text (limit 1024 KB).");
}

QString unreadableMessage(const QString &name)
{
    return name + QStringLiteral(" isn't something the model can read. Send text files, images, or PDFs.");
}

Result<QJsonObject> part(const Attachment &attachment)
{
    const AttachmentDelivery delivery = AttachmentDelivery::classify(attachment);
    switch (delivery.kind) {
    case AttachmentDelivery::Kind::image:
    case AttachmentDelivery::Kind::pdf:
        // The base64 text goes on exactly as it came; re-encoding could only change it.
        return QJsonObject{
            {QStringLiteral("type"), QStringLiteral("file")},
            {QStringLiteral("mime"), attachment.mime},
            {QStringLiteral("filename"), attachment.name},
            {QStringLiteral("url"),
             QString(QStringLiteral("data:") + attachment.mime + QStringLiteral(";base64,") + attachment.data)},
        };
    case AttachmentDelivery::Kind::text:
        // The content is the text the classifier returned, not attachment.data; the name goes
        // through promptText() because this part has no filename entry.
        return QJsonObject{
            {QStringLiteral("type"), QStringLiteral("text")},
            {QStringLiteral("text"), AttachmentDelivery::promptText(attachment.name, delivery.text)},
        };
    case AttachmentDelivery::Kind::tooLarge:
        return makeError(tooLargeMessage(attachment.name));
    case AttachmentDelivery::Kind::unreadable:
        break;
    }
    return makeError(unreadableMessage(attachment.name));
}

Result<QJsonArray> parts(const QList<Attachment> &attachments)
{
    QJsonArray out;
    for (const Attachment &attachment : attachments) {
        auto made = part(attachment);
        // Parts already built are dropped with the error. An empty list succeeds with an empty
        // array.
        if (!made)
            return made.error();
        out.append(std::move(made).value());
    }
    return out;
}

} // namespace kestrel::PromptParts
