#pragma once

#include "kit/core/result.h"

#include <QNetworkReply>
#include <QString>

namespace kestrel {

// The OpenCode client's own failures, with the text a user sees. Besides the three cases of the
// client itself, a request can fail in transport (refused, timed out, cancelled) or with an
// answer that is not JSON; those carry the platform's or the parser's description. Apart from
// the client so that whoever only reports its failures need not include the whole client.
struct AdapterError {
    // configuration: OpenCode can't read its configuration file; `text` says so in one line.
    // folder: the request names a folder that must not be handed to OpenCode; `text` says why.
    enum class Kind { http, unknownCommand, attachment, transport, invalidAnswer, configuration, folder };
    Kind kind = Kind::http;
    QString path;   // http: the request path as passed, its own query included
    int status = 0; // http: the HTTP status, 0 when there was no HTTP answer
    QString body;   // http: the error detail
    QString text;   // unknownCommand: the name; attachment, transport, invalidAnswer, configuration: the message
    QNetworkReply::NetworkError network = QNetworkReply::NoError; // transport

    static AdapterError http(QString path, int status, QString body);
    static AdapterError unknownCommand(QString name);
    static AdapterError attachment(QString message);
    static AdapterError transport(QNetworkReply::NetworkError error, QString description);
    static AdapterError invalidAnswer(QString path, QString parserError);
    static AdapterError configuration(QString summary);
    static AdapterError folder(QString refusal);

    QString description() const;
    Error toError() const { return Error{description()}; }
    // Whether the failure is worth another try: retryable statuses and transport failures.
    bool isTransient() const;
    bool operator==(const AdapterError &) const = default;
};

template <class T>
using AdapterOutcome = Result<T, AdapterError>;

} // namespace kestrel
