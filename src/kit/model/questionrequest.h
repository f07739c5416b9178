/*
 * Plain value records for questions put to the user: a request holds items, and an item holds its
 * options. Each struct pairs its JSON keys with its members in fields(), and the qHash overloads
 * beside the defaulted == let Qt's hashed containers use a record as a key. Equality goes down
 * through the nested lists, so two requests match only when their items and options do, in the
 * same order.
 */
#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

struct QuestionOption {
    QString label;
    std::optional<QString> description;

    // A new member needs its own entry here: == picks it up by itself, this list does not.
    static constexpr auto fields()
    {
        return std::tuple{json::field("label", &QuestionOption::label),
                          json::field("description", &QuestionOption::description)};
    }
    bool operator==(const QuestionOption &) const = default;
};

struct QuestionItem {
    QString question;
    std::optional<QString> header;
    QList<QuestionOption> options; // may be empty, but the key must be there
    // An absent flag and an explicit false differ for ==, so filling in a default changes the
    // record.
    std::optional<bool> multiple;
    std::optional<bool> custom;

    static constexpr auto fields()
    {
        return std::tuple{json::field("question", &QuestionItem::question), json::field("header", &QuestionItem::header),
                          json::field("options", &QuestionItem::options),
                          json::field("multiple", &QuestionItem::multiple), json::field("custom", &QuestionItem::custom)};
    }
    bool operator==(const QuestionItem &) const = default;
};

// Questions the agent waits for; the answer gives one list of texts per item, in order.
struct QuestionRequest {
    QString id;
    std::optional<QString> sessionID;
    QList<QuestionItem> questions;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &QuestionRequest::id), json::field("sessionID", &QuestionRequest::sessionID),
                          json::field("questions", &QuestionRequest::questions)};
    }
    bool operator==(const QuestionRequest &) const = default;
};

inline size_t qHash(const QuestionOption &o, size_t seed = 0) noexcept { return hashing::hashRecord(o, seed); }
inline size_t qHash(const QuestionItem &i, size_t seed = 0) noexcept { return hashing::hashRecord(i, seed); }
inline size_t qHash(const QuestionRequest &r, size_t seed = 0) noexcept { return hashing::hashRecord(r, seed); }

} // namespace kestrel
