#pragma once

// What a schedule page is made over in a test: the stores of this Mac on scripted links and a
// clock the test moves.
#include "desktop/state/agentstores.h"
#include "desktop/state/schedulestore.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

namespace kestrel::test {

struct ScheduleStores {
    ManualTimers timers;
    ScriptedLinks links{timers};
    MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    ScheduleStore schedules{makeLink};
    ModelStore models{makeLink, ChoiceKey{}};
};

} // namespace kestrel::test
