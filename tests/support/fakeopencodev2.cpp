/*
 * Turns a FakeOpenCodeServer into one that speaks the v2 API, with strict checks on what the
 * client sends. The constructor installs a credential check, two fixed routes and a fallback;
 * requests that match no route end in handle, which tries its cases from top to bottom. Each case
 * first checks query and body, then reads or changes the data held in this object, such as
 * sessions, messages, permissions and forms. A request of the wrong shape goes through refuse,
 * which records it and answers 400. The server keeps callbacks that point to this object, so it
 * must exist for as long as requests can arrive.
 */
#include "support/fakeopencodev2.h"

#include "kit/model/project.h"

#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

namespace kestrel::test {

using namespace Qt::StringLiterals;

namespace {

// Most v2 answers carry their payload under "data"; some actions answer with a bare true or with
// no body.
QJsonObject wrapped(const QJsonValue &value) { return QJsonObject{{u"data"_s, value}}; }

// The path's segments, each decoded on its own, so an encoded "/" stays inside its segment.
QStringList segmentsOf(const QByteArray &rawPath)
{
    QStringList out;
    const QList<QByteArray> raw = rawPath.split('/');
    // Starts at 1 because the leading "/" makes the first piece empty: "/api/session" splits into
    // "", "api" and "session". A trailing "/" leaves an empty last segment, so such a path does
    // not match the shorter pattern.
    for (qsizetype i = 1; i < raw.size(); ++i)
        out.append(QUrl::fromPercentEncoding(raw[i]));
    return out;
}

// Whether the segments match the pattern, "*" standing for any one non-empty segment.
bool matches(const QStringList &segments, QList<QStringView> pattern, QStringList *ids)
{
    // Lengths must agree, so a pattern never matches as a mere prefix of a longer path.
    if (segments.size() != pattern.size())
        return false;
    // Collected aside and handed out only on a full match, so a failed attempt leaves ids
    // untouched.
    QStringList captured;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u"*") {
            if (segments[i].isEmpty())
                return false;
            captured.append(segments[i]);
        } else if (pattern[i] != segments[i]) {
            return false;
        }
    }
    *ids = captured;
    return true;
}

// Order and repeats are kept, so comparing the result with a list checks which items were sent,
// how often and in what order.
QStringList queryNames(const FakeRequest &request)
{
    QStringList names;
    for (const auto &item : request.query)
        names.append(item.first);
    return names;
}

// The body is an object holding exactly these keys.
bool hasKeys(const QJsonValue &body, QStringList required, QStringList optional = {})
{
    // An empty or unparsable body is undefined here and fails as well.
    if (!body.isObject())
        return false;
    const QJsonObject object = body.toObject();
    for (const QString &key : required) {
        if (!object.contains(key))
            return false;
    }
    // Unknown keys fail too, so a field the client should not send is noticed and not silently
    // ignored.
    for (const QString &key : object.keys()) {
        if (!required.contains(key) && !optional.contains(key))
            return false;
    }
    return true;
}

// A query value as the v2 API documents it: letters, digits and ! $ ' ( ) * , - . / : ; @ _ ~
// stay, every other byte of the UTF-8 text is written %XX.
QByteArray queryEncoded(const QByteArray &value)
{
    static const QByteArray kept = "!$'()*,-./:;@_~";
    QByteArray out;
    // Works byte by byte: "é" is C3 A9 in UTF-8 and becomes %C3%A9. Of the characters base64 uses,
    // "/" stays while "+" and "=" become %2B and %3D. The uchar cast keeps bytes above 7F from
    // turning negative, and the padding gives a small value such as 0A its two digits.
    for (const char c : value) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || kept.contains(c))
            out += c;
        else
            out += '%' + QByteArray::number(uchar(c), 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

// Compares the path as sent, without decoding it.
bool isEventStream(const FakeRequest &request)
{
    return request.method == "GET" && request.rawPath == "/api/event";
}

} // namespace

FakeOpenCodeV2::FakeOpenCodeV2(FakeOpenCodeServer &server, QString version) : m_server(server)
{
    // The event stream takes its credentials from the single query item auth_token, and only
    // from there (an Authorization header alone does not open it); every other route from the
    // Authorization header.
    server.setCredentialCheck([](const FakeRequest &request, const QByteArray &credentials) {
        // The whole raw query is compared, so an extra item fails, and so does a different
        // encoding: credentials ending in "=" must arrive with %3D.
        if (isEventStream(request))
            return request.rawQuery == "auth_token=" + queryEncoded(credentials);
        // Setting a check replaces the server's default comparison, so it is repeated here for the
        // other routes.
        return request.header("authorization") == "Basic " + credentials;
    });
    // Being a route, this is answered before the fallback: neither override nor the list of
    // refused requests sees it.
    server.route("GET", u"/api/info"_s, [version](const FakeRequest &request) {
        if (!request.query.isEmpty())
            return FakeReply::json(QJsonObject{{u"message"_s, u"no query here"_s}}, 400);
        return FakeReply::json(QJsonObject{{u"version"_s, version}});
    });
    // Replaces the healthy answer the server installs by itself, so a v1 health probe fails here.
    server.route("GET", u"/global/health"_s, FakeReply::json(QJsonObject{{u"message"_s, u"Not Found"_s}}, 404));
    server.setFallback([this](const FakeRequest &request) { return handle(request); });
}

void FakeOpenCodeV2::emitEvent(const QString &type, const QJsonObject &data)
{
    m_server.sendEvent(QJsonObject{{u"type"_s, type}, {u"data"_s, data}});
}

// The record is what lets a test tell a malformed request from an ordinary 404, even if the client
// swallows the error.
FakeReply FakeOpenCodeV2::refuse(const FakeRequest &request, const QString &why)
{
    m_refused.append(request);
    return FakeReply::json(QJsonObject{{u"name"_s, u"BadRequest"_s}, {u"data"_s, QJsonObject{{u"message"_s, why}}}},
                           400);
}

FakeReply FakeOpenCodeV2::handle(const FakeRequest &r)
{
    // A test's own answer goes first; an empty optional passes the request on to the normal cases.
    if (override) {
        if (auto reply = override(r))
            return *reply;
    }
    const QStringList segments = segmentsOf(r.rawPath);
    const QStringList names = queryNames(r);
    const QJsonValue body = r.json();
    // Not the same as an undefined body, which can also mean that bytes came but were not JSON.
    const bool noBody = r.body.isEmpty();
    QStringList ids;
    // A match also fills ids with the "*" segments from left to right, so ids may be indexed only
    // after is() has returned true.
    const auto is = [&](QByteArrayView method, QList<QStringView> pattern) {
        return r.method == method && matches(segments, pattern, &ids);
    };
    // Holds only when the location is the one query item; anything beside it fails.
    const auto located = [&] { return names == QStringList{u"location[directory]"_s}; };
    const auto atChats = [&] {
        return located() && r.queryValue(u"location[directory]") == Project::chatsFolder();
    };
    // Points at the stored record itself, so a case can change the session in place. The pointer
    // is good only until sessions gains or loses an entry.
    const auto session = [&](const QString &id) -> QJsonObject * {
        auto found = sessions.find(id);
        return found == sessions.end() ? nullptr : &*found;
    };
    // Cases check the request's shape before calling this, so a malformed request is refused even
    // for an unknown session. The 404 itself is not recorded as refused.
    const auto sessionOr404 = [&](const QString &id, const std::function<FakeReply(QJsonObject &)> &then) {
        if (QJsonObject *record = session(id))
            return then(*record);
        return FakeReply::json(QJsonObject{{u"name"_s, u"NotFound"_s},
                                           {u"data"_s, QJsonObject{{u"message"_s, QString(u"Session not found: "_s + id)}}}},
                               404);
    };

    // --- server-wide reads, always about the Chats folder
    if (r.method == "GET" && segments.size() == 2 && segments[0] == u"api"
        && (segments[1] == u"model" || segments[1] == u"provider" || segments[1] == u"command"
            || segments[1] == u"agent")) {
        if (!atChats() || !noBody)
            return refuse(r, u"a server-wide read names the Chats folder"_s);
        // The condition above admits only four names, so the last branch can only mean agents.
        const QJsonArray &list = segments[1] == u"model"      ? models
                                 : segments[1] == u"provider" ? providers
                                 : segments[1] == u"command"  ? commands
                                                              : agents;
        return FakeReply::json(wrapped(list));
    }
    if (is("GET", {u"api", u"model", u"default"}))
        return atChats() ? FakeReply::json(wrapped(defaultModel)) : refuse(r, u"default model without Chats"_s);

    // --- event stream: its only query item is auth_token, there when the server has a password
    if (is("GET", {u"api", u"event"})) {
        // Only the item's presence is checked here; its value already passed the credential check
        // before the fallback was asked. Without a password the query must be empty.
        const QStringList expected = m_server.password() ? QStringList{u"auth_token"_s} : QStringList{};
        return names == expected ? FakeReply::stream() : refuse(r, u"the event stream's query"_s);
    }

    // --- projects and sessions
    if (is("GET", {u"api", u"project"}))
        return names.isEmpty() ? FakeReply::json(wrapped(projects)) : refuse(r, u"no query"_s);
    if (is("GET", {u"api", u"session"})) {
        // The items must come in exactly this order, with search as an optional last one.
        const bool shape = names == QStringList{u"limit"_s, u"order"_s, u"parentID"_s}
                           || names == QStringList{u"limit"_s, u"order"_s, u"parentID"_s, u"search"_s};
        bool limitOk = false;
        const int limit = r.queryValue(u"limit").value_or(QString()).toInt(&limitOk);
        // A missing or non-numeric limit leaves limitOk false, so both are refused along with 0
        // and negative numbers.
        if (!shape || !limitOk || limit < 1 || r.queryValue(u"order") != u"desc"_s)
            return refuse(r, u"session list query"_s);
        // The shape check above guarantees the item is there, so the optional can be dereferenced.
        const QString parent = *r.queryValue(u"parentID");
        QJsonArray list;
        for (const QJsonObject &record : sessions) {
            const QJsonValue own = record.value(u"parentID");
            // The text "null" asks for sessions without a parent. With a session A that has no
            // parent and a session B whose parentID is A, "null" lists A and "A" lists B.
            if (parent == u"null" ? !own.isString() : own.toString() == parent)
                list.append(record);
        }
        return FakeReply::json(wrapped(list));
    }
    if (is("POST", {u"api", u"session"})) {
        // Indexing a body that lacks the key gives an undefined value, so the nested checks simply
        // fail.
        if (!names.isEmpty() || !hasKeys(body, {u"location"_s})
            || !hasKeys(body[u"location"], {u"directory"_s}) || !body[u"location"][u"directory"].isString())
            return refuse(r, u"session creation body"_s);
        // The counter only moves on, so deleting a session does not free its id for the next one.
        const QString id = u"ses_v2_"_s + QString::number(m_nextSession++);
        sessions.insert(id, QJsonObject{{u"id"_s, id}, {u"location"_s, body[u"location"]}});
        return FakeReply::json(wrapped(sessions.value(id)));
    }
    // The session cases below do not look at the query themselves, so this must stay ahead of
    // them. Messages and diffs are let through because they take a query and check it on their
    // own. The list and creation paths have two segments and are not affected.
    if (!names.isEmpty() && segments.size() >= 3 && segments[1] == u"session"
        && !(segments.size() == 4 && (segments[3] == u"message" || segments[3] == u"diff")))
        return refuse(r, u"session routes take no location"_s);
    if (is("GET", {u"api", u"session", u"*"}))
        return sessionOr404(ids[0], [&](QJsonObject &record) { return FakeReply::json(wrapped(record)); });
    if (is("PATCH", {u"api", u"session", u"*"})) {
        // Neither key is required by itself, so an empty object needs its own test.
        if (!hasKeys(body, {}, {u"title"_s, u"permissions"_s}) || body.toObject().isEmpty())
            return refuse(r, u"session update body"_s);
        return sessionOr404(ids[0], [&](QJsonObject &record) {
            for (auto it = body.toObject().begin(); it != body.toObject().end(); ++it)
                record.insert(it.key(), it.value());
            return FakeReply::json(wrapped(record));
        });
    }
    if (is("DELETE", {u"api", u"session", u"*"}))
        return sessionOr404(ids[0], [&](QJsonObject &) {
            // Only the session record goes; messages and diffs stored under the id stay.
            sessions.remove(ids[0]);
            return FakeReply::json(true);
        });
    if (is("POST", {u"api", u"session", u"*", u"interrupt"}) || is("POST", {u"api", u"session", u"*", u"compact"})) {
        // The body must be a literal {}. A request without a body is undefined, not an empty
        // object, and is refused.
        if (body != QJsonValue(QJsonObject()))
            return refuse(r, u"takes an empty object"_s);
        return sessionOr404(ids[0], [&](QJsonObject &) { return FakeReply::empty(204); });
    }
    if (is("GET", {u"api", u"session", u"*", u"message"})) {
        // The first page names an order and no cursor; later pages name a cursor and no order.
        // Mixing the two fits neither shape.
        const bool first = names == QStringList{u"limit"_s, u"order"_s} && r.queryValue(u"order") == u"asc"_s;
        const bool later = names == QStringList{u"limit"_s, u"cursor"_s};
        bool limitOk = false;
        const int limit = r.queryValue(u"limit").value_or(QString()).toInt(&limitOk);
        if ((!first && !later) || !limitOk || limit < 1)
            return refuse(r, u"message page query"_s);
        qsizetype offset = 0;
        if (later) {
            // Cursors hold characters that only survive when encoded.
            const QString cursor = *r.queryValue(u"cursor");
            if (!cursor.startsWith(u"after #"_s))
                return refuse(r, u"unknown cursor"_s);
            // "after #" is 7 characters long, so "after #50" gives the offset 50.
            offset = cursor.mid(7).toLongLong();
        }
        return sessionOr404(ids[0], [&](QJsonObject &) {
            const QJsonArray all = messages.value(ids[0]);
            // pageSize caps what the client asks for, which lets a short list span several pages.
            // With 5 messages, a pageSize of 2 and a limit of 100, the pages hold 2, 2 and 1.
            const qsizetype size = std::min(limit, pageSize);
            QJsonArray page;
            for (qsizetype i = offset; i < all.size() && i < offset + size; ++i)
                page.append(all[i]);
            QJsonObject answer{{u"data"_s, page}};
            // The cursor is left out on the last page, which tells the client to stop. With 4
            // messages and pages of 2, the second page ends exactly at the end and has no cursor,
            // so no empty page follows.
            if (offset + size < all.size())
                answer.insert(u"cursor"_s, QJsonObject{{u"next"_s, QString(u"after #"_s + QString::number(offset + size))}});
            return FakeReply::json(answer);
        });
    }
    if (is("GET", {u"api", u"session", u"*", u"diff"})) {
        if (names != QStringList{u"from"_s})
            return refuse(r, u"diff query"_s);
        return sessionOr404(ids[0], [&](QJsonObject &) {
            // A starting point with nothing stored still answers 200; only an unknown session is a
            // 404.
            return FakeReply::json(wrapped(diffs.value(ids[0]).value(*r.queryValue(u"from"))));
        });
    }
    if (is("POST", {u"api", u"session", u"*", u"model"})) {
        // Both keys are needed inside model and no others are allowed.
        if (!hasKeys(body, {u"model"_s}) || !hasKeys(body[u"model"], {u"providerID"_s, u"id"_s}))
            return refuse(r, u"model body"_s);
        return sessionOr404(ids[0], [&](QJsonObject &record) {
            // Stored as sent, so later reads of the session show the choice.
            record.insert(u"model"_s, body[u"model"]);
            return FakeReply::json(wrapped(record));
        });
    }
    if (is("POST", {u"api", u"session", u"*", u"agent"})) {
        if (!hasKeys(body, {u"agent"_s}) || !body[u"agent"].isString())
            return refuse(r, u"agent body"_s);
        return sessionOr404(ids[0], [&](QJsonObject &record) {
            record.insert(u"agent"_s, body[u"agent"]);
            return FakeReply::json(wrapped(record));
        });
    }
    if (is("POST", {u"api", u"session", u"*", u"prompt"}) || is("POST", {u"api", u"session", u"*", u"command"})) {
        const bool command = segments[3] == u"command";
        // A command is a prompt that also names the command to run; files stay optional for both.
        const QStringList required = command ? QStringList{u"name"_s, u"text"_s} : QStringList{u"text"_s};
        if (!hasKeys(body, required, {u"files"_s}) || !body[u"text"].isString()
            || (body.toObject().contains(u"files") && !body[u"files"].isArray()))
            return refuse(r, u"prompt body"_s);
        return sessionOr404(ids[0], [&](QJsonObject &) {
            if (onPrompt) {
                // After the answer, as a server that works on the prompt in the background.
                QTimer::singleShot(0, &m_server, [this, id = ids[0], object = body.toObject()] {
                    // Asked again because the callback may have been cleared between the answer
                    // and this turn of the event loop. The id and body are captured as copies,
                    // since the request is gone by then, and a destroyed server cancels the call.
                    if (onPrompt)
                        onPrompt(id, object);
                });
            }
            return FakeReply::empty(204);
        });
    }
    if (is("POST", {u"api", u"session", u"*", u"revert", u"stage"})) {
        // files must be present and exactly true; leaving it out or sending false is refused. The
        // messageID is not looked up among the messages.
        if (!hasKeys(body, {u"messageID"_s, u"files"_s}) || !body[u"messageID"].isString()
            || body[u"files"] != QJsonValue(true))
            return refuse(r, u"revert body"_s);
        // The session is marked where its exchanges now end, as OpenCode's session record is.
        return sessionOr404(ids[0], [&](QJsonObject &record) {
            record.insert(u"revert"_s, QJsonObject{{u"messageID"_s, body[u"messageID"]}});
            return FakeReply::empty(204);
        });
    }
    if (is("DELETE", {u"api", u"session", u"*", u"revert"}))
        return noBody ? sessionOr404(ids[0], [&](QJsonObject &record) {
            // Undoes the stage step by taking its mark off the record. With no mark present it
            // changes nothing and still answers 204.
            record.remove(u"revert"_s);
            return FakeReply::empty(204);
        })
                      : refuse(r, u"no body"_s);
    if (is("POST", {u"api", u"session", u"*", u"permission", u"*", u"reply"})) {
        static const QStringList decisions{u"once"_s, u"always"_s, u"reject"_s};
        // A decision that is not a string converts to empty text, which is not in the list.
        if (!hasKeys(body, {u"decision"_s}, {u"message"_s}) || !decisions.contains(body[u"decision"].toString()))
            return refuse(r, u"permission reply body"_s);
        for (qsizetype i = 0; i < permissions.size(); ++i) {
            const QJsonObject pending = permissions[i].toObject();
            // ids[0] is the session and ids[1] the request. Both must match, so a reply sent
            // through the wrong session finds nothing.
            if (pending.value(u"id") == ids[1] && pending.value(u"sessionID") == ids[0]) {
                // Once answered, the request is no longer pending: it leaves the list, and a
                // second reply gets the 404 below.
                permissions.removeAt(i);
                m_replies.append({ids[1], body.toObject()});
                return FakeReply::json(true);
            }
        }
        return FakeReply::json(QJsonObject{{u"message"_s, u"no such request"_s}}, 404);
    }
    if (is("POST", {u"api", u"session", u"*", u"form", u"*", u"reply"})) {
        if (!hasKeys(body, {u"answer"_s}) || !body[u"answer"].isObject())
            return refuse(r, u"form reply body"_s);
        for (qsizetype i = 0; i < forms.size(); ++i) {
            const QJsonObject form = forms[i].toObject();
            if (form.value(u"id") != ids[1] || form.value(u"sessionID") != ids[0])
                continue;
            // A field with options and no typed answers takes only its options' values.
            const QJsonObject answer = body[u"answer"].toObject();
            for (const QJsonValue &fieldValue : form.value(u"fields").toArray()) {
                const QJsonObject field = fieldValue.toObject();
                const QJsonValue given = answer.value(field.value(u"key").toString());
                const QJsonArray options = field.value(u"options").toArray();
                // Skips fields left unanswered, fields without options and those that allow typed
                // answers.
                if (given.isUndefined() || options.isEmpty() || field.value(u"custom") == QJsonValue(true))
                    continue;
                QStringList values;
                for (const QJsonValue &option : options)
                    values.append(option[u"value"].toString());
                // A single answer is wrapped in an array so that single and multiple choice share
                // the loop. With the options a and b, ["a", "c"] is refused at c.
                const QJsonArray chosen = given.isArray() ? given.toArray() : QJsonArray{given};
                for (const QJsonValue &one : chosen) {
                    if (!values.contains(one.toString()))
                        return refuse(r, u"not one of the field's options"_s);
                }
            }
            // Reached only when every field has passed, so a refused reply leaves the form pending
            // and can be sent again.
            forms.removeAt(i);
            m_replies.append({ids[1], body.toObject()});
            return FakeReply::json(true);
        }
        return FakeReply::json(QJsonObject{{u"message"_s, u"no such form"_s}}, 404);
    }

    // --- project-scoped reads
    const struct {
        // The path after "api/", which may span more than one segment. The list is held by
        // pointer, so nothing is copied to build the table.
        QStringView path;
        const QJsonArray *list;
    } scoped[] = {{u"permission/request", &permissions}, {u"form", &forms}, {u"shell", &shells}};
    for (const auto &route : scoped) {
        if (r.method == "GET" && segments.join(u'/') == u"api/"_s + route.path) {
            // Any directory will do here; only the server-wide reads insist on the Chats folder.
            if (!located() || !noBody)
                return refuse(r, u"needs the location"_s);
            return FakeReply::json(wrapped(*route.list));
        }
    }
    if (is("GET", {u"api", u"vcs"}))
        return located() ? FakeReply::json(wrapped(vcs)) : refuse(r, u"needs the location"_s);
    if (is("GET", {u"api", u"vcs", u"diff"})) {
        const QString mode = r.queryValue(u"mode").value_or(QString());
        // The mode must come before the location, since the names are compared in order.
        if (names != QStringList{u"mode"_s, u"location[directory]"_s} || (mode != u"working" && mode != u"branch"))
            return refuse(r, u"diff mode and location"_s);
        return FakeReply::json(wrapped(vcsDiffs.value(mode)));
    }
    // The location is optional here, unlike in the two cases above.
    if (is("GET", {u"api", u"mcp"}))
        return names.isEmpty() || located() ? FakeReply::json(wrapped(mcp)) : refuse(r, u"mcp query"_s);
    if (is("PUT", {u"api", u"experimental", u"mcp", u"*"})) {
        // The config may say "disabled" but not "enabled", and a timeout is refused as well.
        if ((!names.isEmpty() && !located()) || !hasKeys(body, {u"config"_s}) || !body[u"config"].isObject()
            || body[u"config"].toObject().contains(u"enabled") || body[u"config"].toObject().contains(u"timeout"))
            return refuse(r, u"mcp entry"_s);
        // Without the key the comparison with true fails, so the entry counts as connected.
        const bool disabled = body[u"config"][u"disabled"] == QJsonValue(true);
        mcp.append(QJsonObject{{u"name"_s, ids[0]},
                               {u"status"_s, QJsonObject{{u"status"_s, disabled ? u"disabled"_s : u"connected"_s}}}});
        return FakeReply::json(true);
    }
    if (is("POST", {u"api", u"experimental", u"mcp", u"*", u"disconnect"})) {
        // Only the request's shape is checked; the name is not looked up and the mcp list stays as
        // it is.
        if ((!names.isEmpty() && !located()) || body != QJsonValue(QJsonObject()))
            return refuse(r, u"disconnect"_s);
        return FakeReply::json(true);
    }
    // Anything unmatched is refused with 400 and recorded, so a call to a route outside this API
    // shows up in the test.
    return refuse(r, u"no such v2 route"_s);
}

} // namespace kestrel::test
