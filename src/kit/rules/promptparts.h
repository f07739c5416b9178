#pragma once

#include "kit/core/result.h"
#include "kit/model/attachment.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

namespace kestrel {

// A prompt's attachments as entries of OpenCode's v1 "parts" list: images and PDFs as
// file parts carrying their bytes in a data URL, text files inlined as text parts. A file
// the model cannot take stops the whole prompt with a message for the user.
namespace PromptParts {

Result<QJsonObject> part(const Attachment &attachment);
// One part per attachment in order, or the refusal of the first one refused.
Result<QJsonArray> parts(const QList<Attachment> &attachments);

QString tooLargeMessage(const QString &name);
QString unreadableMessage(const QString &name);

} // namespace PromptParts

} // namespace kestrel
