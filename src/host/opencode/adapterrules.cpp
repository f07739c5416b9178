// A session's permission rules (grants and MCP tool switches) and a project's working changes.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"
#include "host/opencode/sessionrulelocks.h"

namespace kestrel {

using namespace Qt::StringLiterals;

// Grants by replacement: each rule for this permission whose pattern is being granted goes,
// whatever its action, and one allow rule per pattern is added at the end. From [bash "git *" ask,
// edit "*" allow], granting bash "git *" gives [edit "*" allow, bash "git *" allow]. Rules for
// other patterns keep their order. With no patterns the list comes back as it was, and
// setSessionRules then writes nothing.
QList<QJsonObject> OpenCodeAdapter::mergeAllowRules(const QList<QJsonObject> &current, const QString &permission,
                                                    const QStringList &patterns)
{
    QList<QJsonObject> out;
    for (const QJsonObject &rule : current) {
        const bool samePermission = lenient::string(rule, u"permission") == permission;
        // A rule that names no pattern compares as an empty one here, not as the "*" the v2
        // conversions fill in.
        const QString pattern = lenient::string(rule, u"pattern").value_or(QString());
        if (samePermission && patterns.contains(pattern))
            continue;
        out.append(rule);
    }
    for (const QString &pattern : patterns)
        out.append(QJsonObject{{u"permission"_s, permission}, {u"pattern"_s, pattern}, {u"action"_s, u"allow"_s}});
    return out;
}

// Strips the old switch and ask-first rules before adding the new ones, so repeated changes don't
// pile up. Other rules, grants among them, keep their order ahead of the switches, and an empty
// switches list just clears the old ones.
QList<QJsonObject> OpenCodeAdapter::replaceToolSwitchRules(const QList<QJsonObject> &current,
                                                           const QList<QJsonObject> &switches)
{
    QList<QJsonObject> out;
    for (const QJsonObject &rule : current) {
        if (!isToolSwitchRule(rule) && !isAskFirstRule(rule))
            out.append(rule);
    }
    out.append(switches);
    return out;
}

// The word "action" changes meaning between the shapes: in v2 it names the permission, in v1 the
// decision. So {action: bash, resource: "git *", effect: allow} becomes {permission: bash,
// pattern: "git *", action: allow}. A missing effect turns into "ask", so an incomplete rule never
// reads as a grant.
QJsonObject OpenCodeAdapter::decodeRuleV2(const QJsonObject &rule)
{
    return QJsonObject{
        {u"permission"_s, lenient::string(rule, u"action").value_or(QString())},
        {u"pattern"_s, lenient::string(rule, u"resource").value_or(u"*"_s)},
        {u"action"_s, lenient::string(rule, u"effect").value_or(u"ask"_s)},
    };
}

// The inverse of decodeRuleV2, with the same defaults. Only these three fields cross over; any
// other key on the rule is dropped.
QJsonObject OpenCodeAdapter::encodeRuleV2(const QJsonObject &rule)
{
    return QJsonObject{
        {u"action"_s, lenient::string(rule, u"permission").value_or(QString())},
        {u"resource"_s, lenient::string(rule, u"pattern").value_or(u"*"_s)},
        {u"effect"_s, lenient::string(rule, u"action").value_or(u"ask"_s)},
    };
}

// Answers in the v1 shape for both generations, so the transforms and the comparison in
// setSessionRules deal with one shape only.
QList<QJsonObject> OpenCodeAdapter::rulesOf(const QJsonObject &session, API api)
{
    if (api == API::v1)
        return lenient::objectsOrEmpty(session.value(u"permission"));
    QList<QJsonObject> rules;
    for (const QJsonObject &rule : lenient::objectsOrEmpty(session.value(u"permissions")))
        rules.append(decodeRuleV2(rule));
    return rules;
}

// A v2 answer without the list says nothing about the rules, and reading it as an empty list would
// let a writer replace rules it never saw. A v1 answer is taken at its word, a missing list
// meaning no rules. The count stored beside the rules is what setSessionRules later checks them
// against.
std::optional<OpenCodeAdapter::RulesSeen> OpenCodeAdapter::rulesSeen(const QJsonObject &created, API api)
{
    if (api == API::v2 && !created.contains(u"permissions"))
        return std::nullopt;
    return RulesSeen{rulesOf(created, api), SessionRuleLocks::shared().holdsEnded()};
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<QJsonObject>>>
OpenCodeAdapter::sessionRules(QString sessionId, std::optional<QString> directory) const
{
    // A coroutine keeps its parameters in its frame but not the object behind this, so a copy is
    // made before the first suspension and used from then on.
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2) {
        auto session = co_await self.sessionV2(sessionId);
        if (!session)
            co_return session.error();
        co_return rulesOf(*session, API::v2);
    }
    auto answer = co_await self.requestOn("GET", u"/session/"_s, sessionId, {}, directory);
    if (!answer)
        co_return answer.error();
    co_return rulesOf(lenient::objectOrEmpty(*answer), API::v1);
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::setSessionRules(QString sessionId,
                                                                           std::optional<QString> directory,
                                                                           QString permission,
                                                                           QStringList patterns) const
{
    // The lambda captures by value because it runs after the lock wait and the read, when this
    // function's own parameters are gone.
    return setSessionRules(std::move(sessionId), std::move(directory),
                           [permission, patterns](const QList<QJsonObject> &current) {
                               return mergeAllowRules(current, permission, patterns);
                           });
}

// A read, change and write of the whole list: the PATCH carries everything transform returned, so
// transform must pass on the rules it doesn't mean to touch. It receives and returns the v1 shape.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::setSessionRules(QString sessionId,
                                                                           std::optional<QString> directory,
                                                                           RuleTransform transform,
                                                                           std::optional<RulesSeen> seen) const
{
    const OpenCodeAdapter self = *this;
    const bool v2 = self.m_api == API::v2;

    // Held from the read to the end of the write, so overlapping writers take turns.
    SessionRuleLocks &locks = SessionRuleLocks::shared();
    const SessionRuleLocks::Guard guard = co_await locks.acquire(SessionRuleLocks::key(self.m_port, sessionId));

    // A writer that ended since the rules were seen may have changed them: read them afresh.
    QList<QJsonObject> current;
    // Compared only once the lock is held, since a writer ahead in the queue may have ended during
    // the wait. Rules seen at count 4 serve while the count is still 4; at 5 they are read again.
    if (seen && seen->writesEnded == locks.holdsEnded()) {
        current = std::move(seen->rules);
    } else {
        auto read = co_await self.sessionRules(sessionId, directory);
        if (!read)
            co_return read.error();
        current = std::move(*read);
    }
    const QList<QJsonObject> rules = transform(current);
    // Already there (a new session made with them): a write would change nothing.
    if (rules == current)
        co_return Ok{};

    QJsonArray list;
    // Rules are encoded only here, after the comparison, which needs both lists in the v1 shape.
    for (const QJsonObject &rule : rules)
        list.append(v2 ? encodeRuleV2(rule) : rule);
    // v2 names the list "permissions".
    const QJsonObject body{{v2 ? u"permissions"_s : u"permission"_s, list}};
    auto written = self.sessionCall("PATCH", sessionId, {}, {}, directory, body);
    co_return co_await written;
}

// On v1 the branch names and the diff come from two requests made in turn, and the failure of
// either fails the whole call.
QCoro::Task<OpenCodeAdapter::Outcome<WorkingChanges>> OpenCodeAdapter::workingChanges(QString directory,
                                                                                      QString mode) const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.workingChangesV2(directory, mode);
    auto vcs = co_await self.request("GET", u"/vcs"_s, directory);
    if (!vcs)
        co_return vcs.error();
    const QJsonObject branches = lenient::objectOrEmpty(*vcs);
    auto diff = co_await self.request("GET", u"/vcs/diff?mode="_s + adapterpaths::queryValue(mode), directory);
    if (!diff)
        co_return diff.error();
    WorkingChanges changes{.branch = lenient::string(branches, u"branch"),
                           .defaultBranch = lenient::string(branches, u"default_branch"),
                           .mode = mode};
    for (const QJsonObject &entry : lenient::objectsOrEmpty(*diff)) {
        // An entry that fileDiff can't turn into a file is left out, and the rest of the changes
        // still show.
        if (auto file = fileDiff(entry))
            changes.files.append(std::move(*file));
    }
    co_return changes;
}

} // namespace kestrel
