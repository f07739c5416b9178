/*
 * Builds and reads the error value the OpenCode client returns. Each factory starts from a default
 * AdapterError, sets the kind and fills just the fields that kind uses, so the rest keep their
 * defaults and equal failures compare equal. The description and the retry decision branch on the
 * kind and read those same fields, so a new kind needs a factory, a place in both switches and
 * agreement on its fields.
 */
#include "host/opencode/adaptererror.h"

#include "kit/schedule/retrypolicy.h"

namespace kestrel {

AdapterError AdapterError::http(QString path, int status, QString body)
{
    AdapterError e;
    e.kind = Kind::http;
    e.path = std::move(path);
    e.status = status;
    e.body = std::move(body);
    return e;
}

AdapterError AdapterError::unknownCommand(QString name)
{
    AdapterError e;
    e.kind = Kind::unknownCommand;
    e.text = std::move(name);
    return e;
}

AdapterError AdapterError::attachment(QString message)
{
    AdapterError e;
    e.kind = Kind::attachment;
    e.text = std::move(message);
    return e;
}

AdapterError AdapterError::transport(QNetworkReply::NetworkError error, QString description)
{
    AdapterError e;
    e.kind = Kind::transport;
    e.network = error;
    e.text = std::move(description);
    return e;
}

AdapterError AdapterError::invalidAnswer(QString path, QString parserError)
{
    AdapterError e;
    e.kind = Kind::invalidAnswer;
    e.path = std::move(path);
    e.text = std::move(parserError);
    return e;
}

AdapterError AdapterError::configuration(QString summary)
{
    AdapterError e;
    e.kind = Kind::configuration;
    e.text = std::move(summary);
    return e;
}

AdapterError AdapterError::folder(QString refusal)
{
    AdapterError e;
    e.kind = Kind::folder;
    e.text = std::move(refusal);
    return e;
}

QString AdapterError::description() const
{
    switch (kind) {
    case Kind::http:
        // The status is left out of the text: path "/mcp" with body "busy" reads "OpenCode /mcp:
        // busy".
        return QStringLiteral("OpenCode ") + path + QStringLiteral(": ") + body;
    case Kind::unknownCommand:
        return QStringLiteral("No command named \"/") + text + QStringLiteral("\" in OpenCode on this Mac.");
    case Kind::attachment:
    case Kind::transport:
    case Kind::configuration:
    case Kind::folder:
        return text;
    case Kind::invalidAnswer:
        return QStringLiteral("OpenCode ") + path + QStringLiteral(": the answer isn't JSON (") + text
               + QStringLiteral(").");
    }
    // The switch has no default, so a compiler can warn about a kind that was forgotten; this line
    // serves values outside the enum.
    return text;
}

bool AdapterError::isTransient() const
{
    switch (kind) {
    case Kind::http:
        // Status 0, a request without an HTTP answer, is put to the policy like any other.
        return RetryPolicy::isRetryable(status);
    case Kind::transport:
        return true;
    case Kind::unknownCommand:
    case Kind::attachment:
    case Kind::invalidAnswer:
    case Kind::configuration:
    case Kind::folder:
        return false;
    }
    return false;
}

} // namespace kestrel
