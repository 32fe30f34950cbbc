// The flow job envelope: how every flow node of the platform runs one job. It reads the
// node settings from the custom header "config" and the job's variables (which must hold
// "#project"), resolves the templates in the settings against the variables text, calls the
// node's own Handler with the project id and the resolved settings, and completes the job
// with its variables (plus the handler's result under the node's element id), or fails it
// with retries lowered by one. Every outcome is logged here and nowhere else.
//
// The envelope sits with the templates it resolves; of the job it takes only the job's own
// types (job/job.h), which sit below both the flow and the worker.
//
// Thread safety: stateless; several jobs may run through it at once. The handler must be
// safe to call from several threads at once.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/outage.h"
#include "flow/script.h"
#include "job/job.h"
#include "json/codec.h"
#include "log/context.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

class EnvelopeMetrics;
class NodeSettingsCache;

// The step of the envelope at which a job failed.
enum class Stage {
  kHeader,     // the custom headers, the "config" header or the settings in it
  kVariables,  // the job's variables or their "#project"
  kTemplate,   // resolving the templates of the settings
  kHandler,    // the node handler (the table write)
  kComplete,   // building or sending the complete command
};
inline constexpr int kStageCount = 5;

// A flow node handler: given the job, its project id and the resolved settings, it returns
// its result object (null or an empty object for no result) or an error.
using Handler =
    std::function<Result<json::Value>(const Context& ctx, const job::Job& job,
                                      const std::string& project_id, const json::Value& settings)>;

// Called once with a handler's result or error, on any thread.
using HandlerDone = std::function<void(Result<json::Value>)>;
// A flow node handler that may finish after it returns: it calls `done` once, before it
// returns or later on another thread, with what a Handler would return. Everything it needs
// from its arguments after it returns it copies.
using AsyncHandler =
    std::function<void(const Context& ctx, const job::Job& job, const std::string& project_id,
                       const json::Value& settings, HandlerDone done)>;
// `handler` as an AsyncHandler that finishes before it returns.
AsyncHandler Asynchronous(Handler handler);

// Runs one job through the envelope and reports the outcome: a debug line on success; on
// failure the error line "流程 [<process>] <error>" and the fail command with the error text
// as message (a failure to send that is logged too). `api` may be null. The settings' script
// forms are run by `scripts`. When `metrics` is not null, the job's outcome (with the step
// that failed) and its duration are recorded (envelope_metrics.h).
//
// The complete or fail command is sent without waiting (JobClient::Send*): what follows its
// answer (the log lines, the metrics, a fail command when completing failed) runs in its
// callback, and `hold` is kept until then, so the job stays counted as held by the job worker
// until its outcome is reported.
//
// The fail command lowers the job's retries by one, except for a failure that carries a
// retry back-off (Error::retry_back_off, given by the handler for a data source that is
// down): the retries stay and the engine hands the job out again after the back-off. A
// transient failure of the templates' peers (Redis, the platform) gets its back-off from
// `platform_outages` when given, which treats those peers as one.
//
// With an AsyncHandler, the handler thread is free once the handler has returned: the rest
// of the job (its result, the complete or fail command) follows on the thread that calls
// `done`.
//
// With `settings_cache`, the headers and the settings in "config" are read once per distinct
// headers text (node_settings_cache.h) rather than per job.
void Flow(const Context& ctx, job::JobClient& client, const job::Job& job, platform::Client* api,
          const ScriptRunner& scripts, const AsyncHandler& handler,
          EnvelopeMetrics* metrics = nullptr, OutageTracker* platform_outages = nullptr,
          job::JobHold hold = job::JobHold(), NodeSettingsCache* settings_cache = nullptr);
void Flow(const Context& ctx, job::JobClient& client, const job::Job& job, platform::Client* api,
          const ScriptRunner& scripts, const Handler& handler, EnvelopeMetrics* metrics = nullptr,
          OutageTracker* platform_outages = nullptr, job::JobHold hold = job::JobHold());

// The envelope's steps up to the complete command: returns the variables text to complete
// the job with (the job's variables, plus the handler's result under the node's element id),
// or the first error met, with `*failed_at` (when not null) set to its step.
Result<std::string> PrepareCompletion(const Context& ctx, const job::Job& job,
                                      platform::Client* api, const ScriptRunner& scripts,
                                      const Handler& handler, Stage* failed_at = nullptr);

// PrepareCompletion, then the complete command sent and waited for. Returns the first error
// met; on success the job has been completed. `*failed_at` (when not null) gets the step of
// the error.
Error flowHandler(const Context& ctx, job::JobClient& client, const job::Job& job,
                  platform::Client* api, const ScriptRunner& scripts, const Handler& handler,
                  Stage* failed_at = nullptr);

// The project id: the value of "#project" as text (texts as they are, numbers in plain
// decimal notation, true/false, objects and lists as JSON text, null as empty text).
std::string ProjectIdText(const json::Value& value);

}  // namespace vandrel::flow
