/*
 * Collects what goes along with a prompt: files, images and long pastes. Each source is checked
 * and classified, images are shrunk to JPEG, and the result goes through append, which holds the
 * total to the limit of one message. Whatever fails on the way ends in refuse, which keeps the
 * message and signals it, and leaves the list as it was. wireAttachments then encodes the list for
 * sending.
 */
#include "desktop/conversation/promptattachments.h"

#include "kit/core/characters.h"
#include "kit/core/graphemes.h"
#include "kit/present/imageshaping.h"
#include "kit/rules/attachmentdelivery.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUuid>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

constexpr double attachmentMaxPixel = 1024;
constexpr double attachmentQuality = 0.7;

// A user-perceived character that ends a line: CR LF is one.
bool endsLine(QStringView character)
{
    return !character.isEmpty() && isLineBreak(character.front());
}

QString newID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The MIME type a file's name suggests; the octet-stream type when the name says nothing.
QString mimeForName(const QString &name)
{
    static const QString unknown = u"application/octet-stream"_s;
    // A name without an extension stays unknown, even where the database knows the whole name. The
    // file's contents are not looked at here.
    if (lowerCasedExtension(name).isEmpty())
        return unknown;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : unknown;
}

QString unreadableMessage(const QString &name)
{
    return name + u" isn't something the model can read. Send text files, images, or PDFs."_s;
}

} // namespace

// A final line break ends the last line and starts no new one: "a\nb\n" has two lines, "a\n\n" has
// two, and a lone "\n" has none. Splitting into graphemes makes CR LF count once.
int lineCount(QStringView text)
{
    QList<QStringView> characters = graphemeSplit(text);
    if (!characters.isEmpty() && endsLine(characters.back()))
        characters.removeLast();
    if (characters.isEmpty())
        return 0;
    int breaks = 0;
    for (QStringView character : characters)
        breaks += endsLine(character) ? 1 : 0;
    return breaks + 1;
}

int PromptAttachments::Item::lineCount() const
{
    return kestrel::lineCount(QString::fromUtf8(data));
}

PromptAttachments::PromptAttachments(QObject *parent)
    : QObject(parent)
{
}

void PromptAttachments::refuse(QString message)
{
    // The message is stored before either signal, so a slot that reads the error finds the new
    // one.
    m_error = std::move(message);
    Q_EMIT changed();
    Q_EMIT refused(*m_error);
}

void PromptAttachments::addFile(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    // A file larger than a whole message could never be sent; it is not read in full.
    if (!file.open(QIODevice::ReadOnly) || QFileInfo(path).isDir()) {
        refuse(u"Couldn't read %1."_s.arg(name));
        return;
    }
    const QString mime = mimeForName(name);
    // Images are let through whatever their size, because shrinking comes before their own limit
    // is checked. Anything else over the limit is judged by its first bytes alone, just to choose
    // the message. A start that looks like text therefore also means too large.
    if (file.size() > maxMessageBytes && !mime.startsWith(u"image/")) {
        const AttachmentDelivery delivery = AttachmentDelivery::classify(mime, name, file.peek(AttachmentDelivery::sniffBytes));
        if (delivery.kind == AttachmentDelivery::Kind::text || delivery.kind == AttachmentDelivery::Kind::tooLarge)
            refuse(u"%1 is too large to send as text (limit 1024 KB)."_s.arg(name));
        else if (delivery.kind == AttachmentDelivery::Kind::unreadable)
            refuse(unreadableMessage(name));
        else
            refuse(u"That would exceed the 20 MB limit for one message."_s);
        return;
    }
    const QByteArray data = file.readAll();
    // readAll returns whatever it got before a failure, so without this check a file cut short
    // would be attached as if whole.
    if (file.error() != QFileDevice::NoError) {
        refuse(u"Couldn't read %1."_s.arg(name));
        return;
    }
    if (mime.startsWith(u"image/")) {
        addImage(data, name);
        return;
    }
    switch (AttachmentDelivery::classify(mime, name, data).kind) {
    case AttachmentDelivery::Kind::tooLarge:
        refuse(u"%1 is too large to send as text (limit 1024 KB)."_s.arg(name));
        return;
    case AttachmentDelivery::Kind::unreadable:
        refuse(unreadableMessage(name));
        return;
    case AttachmentDelivery::Kind::text:
    case AttachmentDelivery::Kind::pdf:
    case AttachmentDelivery::Kind::image:
        // The bytes are kept exactly as read; only files with an image type by name take the
        // shrinking path above.
        append({newID(), name, mime, data, {}, false});
        return;
    }
}

void PromptAttachments::addImage(const QByteArray &data, const QString &name)
{
    const auto jpeg = ImageShaping::shrink(data, attachmentMaxPixel, attachmentQuality);
    if (!jpeg) {
        refuse(u"That file isn't an image this app can read."_s);
        return;
    }
    // The limit applies to the shrunk JPEG, not to the file that was picked, so a large photo can
    // still fit.
    if (jpeg->size() > maxImageBytes) {
        refuse(u"That image is too large to send."_s);
        return;
    }
    QImage thumbnail = QImage::fromData(*jpeg, "JPEG");
    // Expanding makes the shorter side match thumbnailPixels and lets the longer one run over, so
    // the picture covers a square of that size. If decoding fails the thumbnail stays null, and
    // the image is attached all the same.
    if (!thumbnail.isNull())
        thumbnail = thumbnail.scaled(thumbnailPixels, thumbnailPixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    append({newID(), name, u"image/jpeg"_s, *jpeg, thumbnail, false});
}

void PromptAttachments::addPastedText(const QString &text)
{
    // Counts the pastes now in the list: with none the name has no number, with two the next is
    // "Pasted text 3.txt". Names follow the current count, so the id is what tells items apart.
    const qsizetype earlier = std::count_if(m_items.cbegin(), m_items.cend(), [](const Item &item) { return item.pasted; });
    const QString name = earlier == 0 ? u"Pasted text.txt"_s : u"Pasted text %1.txt"_s.arg(earlier + 1);
    const QByteArray data = text.toUtf8();
    switch (AttachmentDelivery::classify(u"text/plain", name, data).kind) {
    case AttachmentDelivery::Kind::tooLarge:
        refuse(u"That paste is too large to send (limit 1024 KB)."_s);
        return;
    case AttachmentDelivery::Kind::unreadable:
        refuse(unreadableMessage(name));
        return;
    default:
        append({newID(), name, u"text/plain"_s, data, {}, true});
    }
}

void PromptAttachments::append(Item item)
{
    // Adds up the raw bytes of everything present plus the new item. A total exactly at the limit
    // is accepted; one byte more refuses the new item and keeps the earlier ones.
    qint64 total = item.data.size();
    for (const Item &present : m_items)
        total += present.data.size();
    if (total > maxMessageBytes) {
        refuse(u"That would exceed the 20 MB limit for one message."_s);
        return;
    }
    m_items.append(std::move(item));
    Q_EMIT changed();
}

// The signal is sent even when no item has this id.
void PromptAttachments::remove(const QString &id)
{
    m_items.removeIf([&](const Item &item) { return item.id == id; });
    Q_EMIT changed();
}

QList<Attachment> PromptAttachments::wireAttachments() const
{
    QList<Attachment> wire;
    // Base64 makes the data about a third longer than the bytes counted in append. The order of
    // the list is kept.
    for (const Item &item : m_items)
        wire.append({item.id, item.name, item.mime, QString::fromLatin1(item.data.toBase64())});
    return wire;
}

QStringList PromptAttachments::names() const
{
    QStringList names;
    for (const Item &item : m_items)
        names.append(item.name);
    return names;
}

void PromptAttachments::clear()
{
    m_items.clear();
    Q_EMIT changed();
}

} // namespace kestrel
