/*
 * Holds what the user picks and types for a set of questions and turns it into one list of answers
 * per question, in question order. Choices and own texts are kept by question index, so they mean
 * something only for the request they were made on; setRequest() drops them when the id changes.
 * answer() passes the lists on only once canAnswer() finds every question answered.
 */
#include "desktop/conversation/questioncard.h"

namespace kestrel {

namespace {

// Spaces and tabs only: a line break still counts as an own answer for enabling "Answer".
QString trimmedOfBlanks(const QString &text)
{
    qsizetype start = 0, end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QuestionCard::QuestionCard(QuestionRequest request, std::optional<QString> conversation, Submit submit)
    : m_request(std::move(request)), m_conversation(std::move(conversation)), m_submit(std::move(submit))
{
}

void QuestionCard::setRequest(QuestionRequest request)
{
    // The ids are compared before the move below overwrites the old one. The same id arriving
    // again keeps what the user has entered so far.
    if (request.id != m_request.id) {
        m_selections.clear();
        m_custom.clear();
    }
    m_request = std::move(request);
}

QString QuestionCard::heading() const
{
    // Both ids must be known and differ; if either is absent, the question counts as the agent's
    // own.
    const bool subagent = m_request.sessionID && m_conversation && *m_request.sessionID != *m_conversation;
    return subagent ? QStringLiteral("A subagent asks") : QStringLiteral("The agent asks");
}

bool QuestionCard::isChosen(int question, const QString &label) const
{
    return m_selections.value(question).contains(label);
}

void QuestionCard::toggle(int question, const QString &label)
{
    if (question < 0 || question >= m_request.questions.size())
        return;
    QSet<QString> chosen = m_selections.value(question);
    if (chosen.contains(label)) {
        chosen.remove(label);
    } else {
        // A single choice replaces the old one: with A chosen, B gives {B}, or {A, B} where
        // several are allowed. Choosing A again removes it, so even a single choice can end up
        // empty.
        if (!m_request.questions[question].multiple.value_or(false))
            chosen.clear();
        chosen.insert(label);
    }
    m_selections.insert(question, chosen);
}

bool QuestionCard::canAnswer() const
{
    // A chosen option or an own text is enough for each question; a request without questions
    // passes.
    for (int i = 0; i < m_request.questions.size(); ++i) {
        if (m_selections.value(i).isEmpty() && trimmedOfBlanks(m_custom.value(i)).isEmpty())
            return false;
    }
    return true;
}

QStringList QuestionCard::answerFor(int question) const
{
    QStringList out;
    // In option order, so the same choice always reads the same.
    if (question >= 0 && question < m_request.questions.size()) {
        const QSet<QString> chosen = m_selections.value(question);
        for (const QuestionOption &option : m_request.questions[question].options) {
            // Labels that are no longer among the options are left out, and a label offered twice
            // is given once.
            if (chosen.contains(option.label) && !out.contains(option.label))
                out.append(option.label);
        }
    }
    // The own text comes last and joins the chosen options rather than replacing them.
    const QString own = m_custom.value(question).trimmed();
    if (!own.isEmpty())
        out.append(own);
    return out;
}

QList<QStringList> QuestionCard::answers() const
{
    QList<QStringList> out;
    for (int i = 0; i < m_request.questions.size(); ++i)
        out.append(answerFor(i));
    return out;
}

void QuestionCard::answer()
{
    if (m_submit && canAnswer())
        m_submit(answers());
}

} // namespace kestrel
