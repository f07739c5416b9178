#pragma once

#include "host/opencode/opencodeadapter.h"
#include "support/await.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace kestrel::test {

// The prompts of a session's transcript, as the adapter reads what the session holds.
inline QStringList heldPrompts(const OpenCodeAdapter &adapter, const QString &session, const QString &directory)
{
    const auto read = await(adapter.transcriptRecords(session, directory));
    QStringList out;
    for (const TurnPart &p : read ? read->parts : QList<TurnPart>()) {
        if (p.type == u"user")
            out.append(p.text.value_or(QString()));
    }
    return out;
}

// Undo and redo run in turn: the reply each gives, and the prompts the session holds after it.
struct UndoStep {
    OpenCodeAdapter::Builtin builtin;
    QString reply;
    QStringList held;
};

inline void runUndoSteps(const OpenCodeAdapter &adapter, const QString &session, const QString &directory,
                         const QList<UndoStep> &steps)
{
    for (const UndoStep &step : steps) {
        SCOPED_TRACE(step.reply.toStdString() + " leaving " + step.held.join(u", ").toStdString());
        const auto reply = await(adapter.runBuiltin(step.builtin, session, directory, std::nullopt, std::nullopt));
        ASSERT_TRUE(reply.ok()) << reply.error().description().toStdString();
        EXPECT_EQ(*reply, step.reply);
        EXPECT_EQ(heldPrompts(adapter, session, directory), step.held);
    }
}

} // namespace kestrel::test
