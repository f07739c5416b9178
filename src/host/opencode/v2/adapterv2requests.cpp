// v2 permission requests and forms. Both are first rewritten into the v1 shapes, so the v1
// decoders make the records and the rest of the program sees one form of each.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

const QString formRoute = u"/api/form"_s;

AdapterError noLongerPending()
{
    return AdapterError::http(formRoute, 404, u"That question is no longer pending."_s);
}

// What a field offers, as its question shows it.
struct Offer {
    // Kept as sent by the server; questionV2 compares it with `multiselect` to decide whether
    // several choices are allowed.
    QString type;
    QList<QJsonObject> options; // v1 option objects
    // Empty for a boolean field, whose two options are made up in offerOf. For the other types it
    // is as long as `options`, so one index serves both lists.
    QList<QJsonObject> raw;     // the field's own options, in the same order
    // True when text outside the options is accepted as an answer.
    bool custom = false;
};

// Nullopt means the field can't be shown as a question: it has no type, or one other than boolean,
// string and multiselect. questionV2 then gives up the whole form, while formAnswerV2 carries on
// without an offer and takes the text as given.
std::optional<Offer> offerOf(const QJsonObject &field)
{
    const auto type = lenient::string(field, u"type");
    if (!type)
        return std::nullopt;
    Offer offer{.type = *type};
    // Returns before `raw` and `custom` are set, so a boolean has no raw options and takes no
    // typed text. The two labels must stay the same as those formAnswerV2 compares with.
    if (*type == u"boolean") {
        offer.options = {QJsonObject{{u"label"_s, u"Yes"_s}}, QJsonObject{{u"label"_s, u"No"_s}}};
        return offer;
    }
    if (*type != u"string" && *type != u"multiselect")
        return std::nullopt;
    offer.raw = lenient::objectsOrEmpty(field.value(u"options"));
    // One v1 option is appended per raw option, with none skipped. Leaving one out would shift the
    // indexes, and formAnswerV2 would send the value of a neighbouring option.
    for (const QJsonObject &option : offer.raw)
        offer.options.append(OpenCodeAdapter::formOptionV2(option));
    // An explicit flag wins. Without one, a field with three options takes only those three, and a
    // field with no options takes typed text, since it would otherwise have no possible answer.
    offer.custom = lenient::boolean(field, u"custom").value_or(offer.options.isEmpty());
    return offer;
}

} // namespace

// Copies six keys with their values unchanged and drops the rest. A key the request lacks stays
// absent from the result, so it is up to permissionRequest to accept or refuse the entry.
QJsonObject OpenCodeAdapter::permissionV2(const QJsonObject &request)
{
    // The v2 key is on the left and its v1 name on the right.
    static const std::pair<QStringView, QString> keys[] = {
        {u"id", u"id"_s},           {u"sessionID", u"sessionID"_s}, {u"action", u"permission"_s},
        {u"resource", u"patterns"_s}, {u"save", u"always"_s},       {u"metadata", u"metadata"_s},
    };
    QJsonObject out;
    for (const auto &[from, to] : keys) {
        if (request.contains(from))
            out.insert(to, request.value(from));
    }
    return out;
}

// The label falls back to the value, so {"value": "a"} shows as "a". formAnswerV2 finds the chosen
// option by this same label, so both directions must derive it here.
QJsonObject OpenCodeAdapter::formOptionV2(const QJsonObject &option)
{
    QJsonObject out{{u"label"_s, lenient::string(option, u"label")
                                     .value_or(lenient::string(option, u"value").value_or(QString()))}};
    if (option.contains(u"description"))
        out.insert(u"description"_s, option.value(u"description"));
    return out;
}

// Makes one v1 request from one form, with a question for each field. A form without an id or
// fields, or with a single field that offerOf refuses, gives nullopt and is not shown in part.
std::optional<QJsonObject> OpenCodeAdapter::questionV2(const QJsonObject &form)
{
    const auto id = lenient::string(form, u"id");
    const auto fields = lenient::objects(form.value(u"fields"));
    if (!id || !fields || fields->isEmpty())
        return std::nullopt;
    const auto formTitle = lenient::string(form, u"title");
    QJsonArray questions;
    // Every field must become a question, so answer i is always field i's.
    for (const QJsonObject &field : *fields) {
        const auto offer = offerOf(field);
        if (!offer)
            return std::nullopt;
        const auto title = lenient::string(field, u"title");
        // The header is the field's title, then the form's, then empty, and the question text
        // falls back to that header. In a form titled "Deploy", a field titled "Branch" with no
        // description shows "Branch" twice; an untitled one shows "Deploy".
        const QString header = title.value_or(formTitle.value_or(QString()));
        QJsonArray options;
        for (const QJsonObject &option : offer->options)
            options.append(option);
        questions.append(QJsonObject{
            {u"question"_s, lenient::string(field, u"description").value_or(header)},
            {u"header"_s, header},
            {u"options"_s, options},
            {u"multiple"_s, offer->type == u"multiselect"},
            {u"custom"_s, offer->custom},
        });
    }
    // Inserting an undefined value into a QJsonObject drops the key, so a form without a sessionID
    // gets an explicit null and the key is still there for the decoder.
    const QJsonValue session = form.value(u"sessionID");
    return QJsonObject{{u"id"_s, *id},
                       {u"sessionID"_s, session.isUndefined() ? QJsonValue(QJsonValue::Null) : session},
                       {u"questions"_s, questions}};
}

// Matches answers to fields by position and returns an object keyed by each field's `key`. Fields
// beyond the last answer are left out and surplus answers are ignored. One refused answer fails
// the whole form, so no partial result is returned.
OpenCodeAdapter::Outcome<QJsonObject> OpenCodeAdapter::formAnswerV2(const QJsonObject &form,
                                                                    const QList<QStringList> &answers)
{
    // Status 0, because this refusal is decided here and not by a server reply.
    const AdapterError notAnOption =
        AdapterError::http(formRoute, 0, u"That answer isn't one of the question's options."_s);
    QJsonObject values;
    const QList<QJsonObject> fields = lenient::objectsOrEmpty(form.value(u"fields"));
    for (qsizetype i = 0; i < fields.size() && i < answers.size(); ++i) {
        const QJsonObject &field = fields[i];
        const auto key = lenient::string(field, u"key");
        // A field without a key still uses up its position, which keeps the later answers lined up
        // with their fields.
        if (!key)
            continue;
        const QStringList &answer = answers[i];
        const std::optional<Offer> offer = offerOf(field);
        // A chosen label stands for its option's value; where nothing may be typed, every
        // answer must be one of the options.
        const auto valueOf = [&](const QString &text) -> std::optional<QJsonValue> {
            if (offer) {
                for (qsizetype o = 0; o < offer->raw.size(); ++o) {
                    if (offer->options[o].value(u"label").toString() != text)
                        continue;
                    // For {"label": "Red", "value": "r"} the answer "Red" becomes "r". The answer
                    // "r" matches no label: it passes as typed text if `custom` is set and is
                    // refused otherwise. With duplicate labels the first option wins.
                    return QJsonValue(lenient::string(offer->raw[o], u"value").value_or(text));
                }
                if (!offer->custom)
                    return std::nullopt;
            }
            return QJsonValue(text);
        };
        const QString type = lenient::string(field, u"type").value_or(QString());
        if (type == u"multiselect") {
            // An empty answer still inserts an empty array here, which says that nothing was
            // chosen. For the other types an empty answer leaves the key out altogether.
            QJsonArray chosen;
            for (const QString &text : answer) {
                const auto value = valueOf(text);
                if (!value)
                    return notAnOption;
                chosen.append(*value);
            }
            values.insert(*key, chosen);
        } else if (answer.isEmpty()) {
            continue;
        } else if (type == u"boolean") {
            // The match is exact, so "yes" is refused. The value inserted is a JSON true or false,
            // not the label.
            if (answer.first() != u"Yes" && answer.first() != u"No")
                return notAnOption;
            values.insert(*key, answer.first() == u"Yes");
        } else {
            // Only the first text counts for a field that takes a single answer.
            const auto value = valueOf(answer.first());
            if (!value)
                return notAnOption;
            values.insert(*key, *value);
        }
    }
    return values;
}

// An entry that permissionRequest can't decode is skipped, so it doesn't hide the other pending
// requests. Only a failed request makes the whole call fail.
QCoro::Task<OpenCodeAdapter::Outcome<QList<PermissionRequest>>>
OpenCodeAdapter::pendingPermissionsV2(QString directory) const
{
    auto answer = co_await request("GET", u"/api/permission/request"_s, directory);
    if (!answer)
        co_return answer.error();
    QList<PermissionRequest> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto decoded = permissionRequest(permissionV2(entry)))
            out.append(std::move(*decoded));
    }
    co_return out;
}

// A form is left out when questionV2 can't convert it or when questionRequest refuses the
// converted shape.
QCoro::Task<OpenCodeAdapter::Outcome<QList<QuestionRequest>>>
OpenCodeAdapter::pendingQuestionsV2(QString directory) const
{
    auto answer = co_await request("GET", formRoute, directory);
    if (!answer)
        co_return answer.error();
    QList<QuestionRequest> out;
    for (const QJsonObject &form : lenient::objectsOrEmpty(unwrapData(*answer))) {
        const auto shape = questionV2(form);
        if (auto decoded = shape ? questionRequest(*shape) : std::nullopt)
            out.append(std::move(*decoded));
    }
    co_return out;
}

// Lists the forms again because the caller brings only an id and the chosen labels. The listing
// supplies the session id for the reply path and the fields that turn labels into keyed values.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::answerQuestionV2(QString id, QString directory,
                                                                            QList<QStringList> answers) const
{
    // A coroutine holds `this` only as a pointer. The copy lives in the coroutine's own frame, so
    // resuming after a co_await doesn't depend on the original adapter still existing.
    const OpenCodeAdapter self = *this;
    auto listed = co_await self.request("GET", formRoute, directory);
    if (!listed)
        co_return listed.error();
    const QList<QJsonObject> forms = lenient::objectsOrEmpty(unwrapData(*listed));
    const auto form = std::find_if(forms.begin(), forms.end(),
                                   [&](const QJsonObject &f) { return lenient::string(f, u"id") == id; });
    // `form` is an iterator into `forms`, so that list has to stay alive and unchanged until the
    // form is last read.
    if (form == forms.end())
        co_return noLongerPending();
    const auto session = lenient::string(*form, u"sessionID");
    if (!session)
        co_return noLongerPending();
    // Runs before the POST, so a refused answer leaves the form pending on the server.
    auto values = formAnswerV2(*form, answers);
    if (!values)
        co_return values.error();
    const auto sessionSegment = adapterpaths::segment(*session);
    const auto formSegment = adapterpaths::segment(id);
    if (!sessionSegment || !formSegment)
        co_return adapterpaths::invalidSegment(u"/api/session/"_s);
    const QString path = u"/api/session/"_s + *sessionSegment + u"/form/"_s + *formSegment + u"/reply"_s;
    const QJsonObject body{{u"answer"_s, *values}};
    auto posting = self.postV2(path, body);
    auto sent = co_await posting;
    if (!sent)
        co_return sent.error();
    co_return Ok{};
}

} // namespace kestrel
