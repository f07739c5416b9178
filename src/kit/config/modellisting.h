#pragma once

#include "kit/core/json.h"
#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <tuple>

namespace kestrel {

// One model as an endpoint's listing describes it. An absent field means the listing said
// nothing about it, which is not the same as false, zero or an empty list.
struct DiscoveredModel {
    QString id; // never empty
    std::optional<QString> name;
    std::optional<qint64> contextLimit;
    std::optional<qint64> outputLimit;
    std::optional<QStringList> inputModalities;  // lower case, known names only, never empty
    std::optional<QStringList> outputModalities;
    std::optional<bool> attachment;
    std::optional<bool> reasoning;
    std::optional<bool> toolCall;
    std::optional<bool> temperature;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("id", &DiscoveredModel::id),
            json::field("name", &DiscoveredModel::name),
            json::field("contextLimit", &DiscoveredModel::contextLimit),
            json::field("outputLimit", &DiscoveredModel::outputLimit),
            json::field("inputModalities", &DiscoveredModel::inputModalities),
            json::field("outputModalities", &DiscoveredModel::outputModalities),
            json::field("attachment", &DiscoveredModel::attachment),
            json::field("reasoning", &DiscoveredModel::reasoning),
            json::field("toolCall", &DiscoveredModel::toolCall),
            json::field("temperature", &DiscoveredModel::temperature),
        };
    }

    bool operator==(const DiscoveredModel &) const = default;
};

// Reads the answer of an OpenAI-compatible GET .../models. Servers disagree about its shape
// ({"data": [...]} or a bare array) and about the keys of limits and abilities, so every key
// known to be in use is read; one odd entry never hides the others.
namespace ModelListing {

// The most entries one listing may hold: each model becomes an entry of opencode.json and a
// line of the review, and a listing of millions held while its plan waits would take gigabytes.
// A longer list is refused from its bytes, before it is parsed whole.
inline constexpr qsizetype maxModels = 10'000;

struct ListingError {
    enum class Kind { notJSON, noModels, tooManyModels };
    Kind kind = Kind::notJSON;

    QString message() const;
    Error toError() const { return makeError(message()); }
    bool operator==(const ListingError &) const = default;
};

Result<QList<DiscoveredModel>, ListingError> parse(const QByteArray &body);

// Nothing when the entry has no usable id.
std::optional<DiscoveredModel> parseModel(const QJsonObject &entry);

} // namespace ModelListing

} // namespace kestrel
