#pragma once

#include "kit/model/questionrequest.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace kestrel {

// The question card's choices and own answers, one list of answers per question. It hands the
// answers to `submit`; it sends nothing itself. Its state belongs to the question on screen:
// a newer question starts with nothing chosen.
class QuestionCard {
public:
    using Submit = std::function<void(const QList<QStringList> &)>;

    static inline const QString ownAnswerPlaceholder = QStringLiteral("Your own answer\u2026");

    QuestionCard(QuestionRequest request, std::optional<QString> conversation, Submit submit);

    void setRequest(QuestionRequest request);
    void setConversation(std::optional<QString> conversation) { m_conversation = std::move(conversation); }
    const std::optional<QString> &conversation() const { return m_conversation; }

    const QuestionRequest &request() const { return m_request; }
    // "A subagent asks" or "The agent asks".
    QString heading() const;
    bool isChosen(int question, const QString &label) const;
    QString ownAnswer(int question) const { return m_custom.value(question); }

    void toggle(int question, const QString &label);
    void setOwnAnswer(int question, QString text) { m_custom.insert(question, std::move(text)); }
    bool canAnswer() const;
    QStringList answerFor(int question) const;
    QList<QStringList> answers() const;
    void answer();

private:
    QuestionRequest m_request;
    std::optional<QString> m_conversation;
    Submit m_submit;
    QHash<int, QSet<QString>> m_selections;
    QHash<int, QString> m_custom;
};

} // namespace kestrel
