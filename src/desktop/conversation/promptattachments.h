#pragma once

#include "kit/model/attachment.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace kestrel {

// The number of lines of a text: one trailing line break is not counted, the empty text has
// none, and a CR LF pair is one break.
int lineCount(QStringView text);

// What the user attached to the next prompt of one session: files, images (always
// re-encoded as JPEG) and long pasted texts, within the size limits. Main thread only.
class PromptAttachments : public QObject {
    Q_OBJECT
public:
    struct Item {
        QString id;
        QString name;
        QString mime;
        QByteArray data; // exactly what is sent
        QImage thumbnail; // images only
        bool pasted = false;

        // The lines of the data read as UTF-8.
        int lineCount() const;
    };

    static constexpr qint64 maxImageBytes = 2097152;
    static constexpr qint64 maxMessageBytes = 20971520;
    static constexpr int thumbnailPixels = 112;

    explicit PromptAttachments(QObject *parent = nullptr);

    const QList<Item> &items() const { return m_items; }
    // The last refusal's message; it stays until another refusal replaces it.
    const std::optional<QString> &error() const { return m_error; }

    void addFile(const QString &path);
    void addImage(const QByteArray &data, const QString &name);
    void addPastedText(const QString &text);
    void append(Item item);
    void remove(const QString &id);
    // The wire form of every item, in order.
    QList<Attachment> wireAttachments() const;
    QStringList names() const;
    // What a send does once it took the wire form.
    void clear();

Q_SIGNALS:
    void changed();
    // Every refusal, also one with the same message as the last: the host shows each.
    void refused(const QString &message);

private:
    void refuse(QString message);

    QList<Item> m_items;
    std::optional<QString> m_error;
};

} // namespace kestrel
