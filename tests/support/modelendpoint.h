#pragma once

#include "support/fakeopencodeserver.h"

#include <QJsonArray>
#include <QString>

#include <optional>

namespace kestrel::test {

// A small OpenAI-compatible endpoint on 127.0.0.1: GET /v1/models answers {"data": [...]},
// GET /bare/v1/models the bare array. With a key, a request without "Bearer <key>" gets 401.
class ModelEndpoint {
public:
    explicit ModelEndpoint(std::optional<QString> key = std::nullopt);

    QString baseURL() const;     // http://127.0.0.1:<port>/v1
    QString bareBaseURL() const; // http://127.0.0.1:<port>/bare/v1

    void setModels(QJsonArray models) { m_models = std::move(models); }
    // Listing requests received, refused ones included.
    QList<FakeRequest> listingRequests() const;

    FakeOpenCodeServer server;

private:
    FakeReply answer(const FakeRequest &request, bool bare) const;

    std::optional<QString> m_key;
    QJsonArray m_models;
};

} // namespace kestrel::test
