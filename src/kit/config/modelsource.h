#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"

#include <QLatin1StringView>
#include <QString>
#include <QUrl>

#include <optional>
#include <tuple>

namespace kestrel {

// One OpenAI-compatible endpoint the user registered: where it is, which provider block of
// opencode.json it feeds, and what its last check found. The store owns the list; the key is
// carried here in memory but stored in the key store, never in the settings.
struct ModelSource {
    static constexpr QLatin1StringView defaultNpm{"@ai-sdk/openai-compatible"};

    QString id; // upper-case UUID, made when first saved
    QString providerID;
    QString name;
    QString baseURL; // the part before "/models"
    std::optional<QString> apiKey;
    std::optional<QString> npm;
    std::optional<bool> enabled;
    std::optional<Date> created;
    std::optional<Date> lastChecked;
    std::optional<QString> lastError;
    std::optional<qint64> lastModelCount;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("id", &ModelSource::id),
            json::field("providerID", &ModelSource::providerID),
            json::field("name", &ModelSource::name),
            json::field("baseURL", &ModelSource::baseURL),
            json::field("apiKey", &ModelSource::apiKey),
            json::field("npm", &ModelSource::npm),
            json::field("enabled", &ModelSource::enabled),
            json::field("created", &ModelSource::created),
            json::field("lastChecked", &ModelSource::lastChecked),
            json::field("lastError", &ModelSource::lastError),
            json::field("lastModelCount", &ModelSource::lastModelCount),
        };
    }

    // `npm` as stored when set and not empty, else the default package.
    QString effectiveNpm() const;
    bool isEnabled() const { return enabled.value_or(true); }

    // The listing's address: the trimmed base URL less one trailing "/", then "/models", as
    // written (no scheme added, no case folded); nothing when that is no absolute URL.
    std::optional<QString> modelsURL() const;

    // The first problem of the source, or nothing when it can be saved.
    std::optional<QString> validate() const;
    // The first problem of the endpoint alone (base URL and key): what reading its listing
    // needs, which the provider id has no part in.
    std::optional<QString> validateEndpoint() const;

    bool operator==(const ModelSource &) const = default;
};

// An API key as it may be sent in a header: no control characters (a line break would end
// the header and start one of the endpoint's choosing).
bool isUsableApiKey(QStringView key);
inline constexpr QLatin1StringView apiKeyControlCharactersMessage{"The API key can't contain control characters."};

// Text trimmed of Unicode white space and line breaks at both ends.
QString trimmedText(QStringView text);

// A URL as it may be shown or logged: its user name, password and query values hidden.
QString maskedURL(const QUrl &url);
// The same for a URL as text; text with nothing to hide comes back as it was.
QString maskedURL(const QString &text);
// Every URL inside a text (such as a transport error naming its address), masked.
QString maskURLsIn(const QString &text);

} // namespace kestrel
