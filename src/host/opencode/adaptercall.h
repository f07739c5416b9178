#pragma once

#include "host/opencode/lenientjson.h"
#include "host/opencode/opencodeadapter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <type_traits>

// The shape most of the client's operations share, written once. Used by the client's own
// files only.
namespace kestrel::adaptercall {

// What a v1 call sends. With `id` set, the path is route + the id as one checked segment +
// `suffix`; without it, `path` is the whole path.
struct Request {
    QByteArray method;
    QString path;
    std::optional<QString> directory = std::nullopt;
    std::optional<QJsonObject> body = std::nullopt;
    std::optional<QString> id = std::nullopt;
    QString suffix = {};
    std::chrono::milliseconds timeout = OpenCodeAdapter::defaultTimeout;
};

// On a v2 server the whole call goes to its v2 twin; on v1 the request is sent and its answer
// decoded (`decode` returns the value, or an Outcome when the answer can still fail). The call
// keeps its own copy of the adapter and of both callables, so the caller's may go meanwhile.
template <class T, class Twin, class Decode>
QCoro::Task<OpenCodeAdapter::Outcome<T>> run(OpenCodeAdapter self, Twin twin, Request request, Decode decode)
{
    if (self.api() == OpenCodeAdapter::API::v2) {
        auto handedOver = twin(self);
        co_return co_await handedOver;
    }
    auto sending = request.id ? self.requestOn(request.method, request.path, *request.id, request.suffix,
                                               request.directory, request.body, request.timeout)
                              : self.request(request.method, request.path, request.directory, request.body,
                                             request.timeout);
    auto answer = co_await sending;
    if (!answer)
        co_return answer.error();
    co_return decode(*answer);
}

// The entries of a list answer that `decode` reads (it returns an optional); the others are left out.
template <class Decode>
auto decodedEntries(const QJsonValue &answer, Decode decode)
{
    QList<typename std::invoke_result_t<Decode, const QJsonObject &>::value_type> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        if (auto item = decode(entry))
            out.append(std::move(*item));
    }
    return out;
}

} // namespace kestrel::adaptercall
