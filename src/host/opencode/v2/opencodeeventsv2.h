#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace kestrel {

// Rewrites the events of one v2 event stream into the v1 shape ("type" and "properties") the
// rest of the program reads. One instance per stream: it remembers what earlier events said
// (models by message, tool names, inputs and metadata by call, compactions), so it is never
// shared between streams. Bound to the thread of its stream.
class OpenCodeEventsV2 {
public:
    QList<QJsonObject> translate(const QJsonObject &event);
    // The same from an event's text as the stream receives it; text that is not one JSON object
    // gives nothing. The text and reasoning deltas that make up most of a long answer are read
    // straight from the text, without a document; every other event is parsed and translated.
    QList<QJsonObject> translateText(const QByteArray &text);

    static QJsonObject event(const QString &type, const QJsonObject &properties);
    // The part with its session (removed when absent) and message, as "message.part.updated".
    static QJsonObject partUpdated(QJsonObject part, const QString &messageID, const std::optional<QString> &sessionID);
    QJsonObject assistantMessageUpdated(const std::optional<QJsonValue> &tokens, const QString &messageID,
                                        const std::optional<QString> &sessionID) const;

    // Messages whose block numbering is remembered; older ones are forgotten first.
    static constexpr qsizetype rememberedMessages = 256;

private:
    std::optional<QJsonObject> translateDelta(QByteArrayView text);
    // A step's start: its model is noted, and its message's blocks are numbered from here on.
    QList<QJsonObject> stepStarted(const QJsonObject &data, const QString &messageID,
                                   const std::optional<QString> &sessionID);
    QString blockID(const QString &messageID, const QString &kind, qint64 ordinal);
    QJsonObject delta(const std::optional<QString> &sessionID, const QString &messageID, const QString &partID,
                      const QString &text);
    QList<QJsonObject> toolCall(const QString &type, const QJsonObject &data, const QString &messageID,
                                const std::optional<QString> &sessionID);
    enum class CompactionStep { started, delta, ended };
    QString compactionID(const QJsonObject &event, const QJsonObject &data, const std::optional<QString> &sessionID,
                         const QString &messageID, CompactionStep step);

    QHash<QString, std::pair<QString, QString>> m_models;
    QHash<QString, QString> m_toolNames;
    QHash<QString, QJsonObject> m_toolInputs;
    QHash<QString, QJsonObject> m_toolMetadata;
    // The name of the compaction running now, by session, from the start this stream saw.
    QHash<QString, QString> m_compactions;
    // For messages seen from their first step: each block's place among the blocks of its
    // kind, by "kind:ordinal", so live ids match the ids a transcript gives the same blocks.
    QHash<QString, QHash<QString, qint64>> m_blocks;
    QList<QString> m_blockOrder;

    // A stream of deltas names one block again and again: the last block's id, and the last
    // delta's event with everything but its text, are kept for the next one.
    struct LastBlock {
        QString messageID;
        QString kind;
        qint64 ordinal = 0;
        QString id;
    };
    std::optional<LastBlock> m_lastBlock;
    struct LastDelta {
        std::optional<QString> sessionID;
        QString messageID;
        QString partID;
        QJsonObject properties; // with an empty "delta"
    };
    std::optional<LastDelta> m_lastDelta;
};

} // namespace kestrel
