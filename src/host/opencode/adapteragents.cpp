// The agents a user can pick for a prompt.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/lenientjson.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

QList<AgentInfo> OpenCodeAdapter::decodeAgents(const QJsonValue &answer)
{
    QList<AgentInfo> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        const auto name = lenient::string(entry, u"name");
        const auto mode = lenient::string(entry, u"mode");
        // Agents only other agents call, and hidden ones, are not for the user to pick.
        if (!name || mode == u"subagent"_s || lenient::boolean(entry, u"hidden") == true)
            continue;
        out.append(AgentInfo{.name = *name, .description = lenient::string(entry, u"description"), .mode = mode});
    }
    std::stable_sort(out.begin(), out.end(), [](const AgentInfo &a, const AgentInfo &b) { return a.name < b.name; });
    return out;
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentInfo>>> OpenCodeAdapter::agents() const
{
    return adaptercall::run<QList<AgentInfo>>(
        *this, [](const OpenCodeAdapter &v2) { return v2.agentsV2(); }, {.method = "GET", .path = u"/agent"_s},
        decodeAgents);
}

} // namespace kestrel
