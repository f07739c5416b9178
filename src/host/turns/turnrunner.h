#pragma once

#include "host/turns/coordination.h"
#include "host/turns/eventpump.h"
#include "host/turns/turnbackend.h"
#include "host/turns/turnevents.h"

#include <QSet>

namespace kestrel::TurnRunner {

// Failure texts of a turn.
QString missingProjectText();  // "The prompt was missing its project."
QString emptyPromptText();     // "The prompt was empty."
QString noModelText();         // "No model is configured in OpenCode on your Mac."
QString tooLargeText();        // "Those files are too large to send (limit 20 MB)."
QString streamLostText();      // "Lost OpenCode's event stream on your Mac."
QString streamNotOpenText();   // "OpenCode's event stream on your Mac didn't open, so the prompt wasn't sent."
QString stallText();           // "The model stopped responding on your Mac. ..."

inline constexpr qint64 attachmentLimit = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds connectTimeout{5};
inline constexpr std::chrono::seconds watchdogPeriod{15};
inline constexpr std::chrono::seconds stallThreshold{120};

// Whether a prompt's project names an existing folder by its absolute path.
bool projectFolderExists(const QString &directory);

// The sum over the attachments of 3/4 of their base64 length, each rounded down.
qint64 attachmentEstimate(const std::optional<QList<Attachment>> &attachments);

// Runs one "prompt" request from its checks to its last event. Never fails: every outcome is
// an event, and the last one is always "done".
QCoro::Task<> run(Wire::Request request, std::shared_ptr<TurnBackend> backend, TurnEmit emit,
                  Timers &clock = Timers::system());

// Hands the prompt to OpenCode once; records any failure in `failure` instead of reporting it.
// Once `cancel` fired it records nothing.
QCoro::Task<> postPrompt(Wire::Request request, std::shared_ptr<TurnBackend> backend, QString session,
                         QString directory, QString providerID, QString modelID, QList<Attachment> attachments,
                         std::shared_ptr<InvocationFailure> failure, CancelToken cancel);

// How the pump group ended when the pump did not.
struct StallTimeout {};
using GroupOutcome = std::variant<PumpEnd, StallTimeout, AdapterError>;

// Runs the pump beside the stall watchdog; the first to finish decides, the other is cancelled
// and awaited, so nothing of the group runs once this returns.
QCoro::Task<GroupOutcome> pumpUntilEnd(EventStream events, QString session, QString directory,
                                       std::shared_ptr<TurnBackend> backend,
                                       std::shared_ptr<InvocationFailure> failure,
                                       std::shared_ptr<ActivityClock> activity, TurnEmit emit, Timers &clock);

// Every `watchdogPeriod` on the clock, unless the user is being asked: true once the turn has
// been silent for `stallThreshold`; false when cancelled first.
QCoro::Task<bool> watchForStall(std::shared_ptr<ActivityClock> activity, Timers &clock, CancelToken cancel);

} // namespace kestrel::TurnRunner
