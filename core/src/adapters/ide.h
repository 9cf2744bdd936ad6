// The Zephrin IDE hook adapter: turns the hook payloads of the Zephrin
// assistant (the `zephrin-ide` source, in its own IDE or in VS Code, in
// either edition) into hub events. It keeps one tracking state per session
// (`ide_sessions` of the host) that follows rounds by the payload's
// `generation_id`, holds the open question calls and knows whether the
// round has ended; questions become waits, other tool calls steps.
//
// Callers: hook routing (`handle_ide_hook`) and the source poll
// (`report_ide_status`). Runs on the thread that owns the host.
#ifndef QUORVANE_CORE_ADAPTERS_IDE_H_
#define QUORVANE_CORE_ADAPTERS_IDE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json_util.h"

struct AdapterHost;

// True when the hook was handled. A refused hook changes nothing.
// `now` stands in for the clock: the time of a payload without a usable
// `timestamp`, and the time stamped on the source status.
bool handle_ide_hook(AdapterHost& host, const json& payload, uint64_t now);

// Sets the `zephrin-ide` source status from the hook counter.
void report_ide_status(AdapterHost& host, uint64_t now);

// `zephrincn` for the domestic edition (`zephrincn` or `domestic`),
// `zephrin` for anything else, the empty text included.
std::string ide_agent_type(std::string_view edition);

// Whether a question tool's response carries no answer at all, so the
// question is still open. The response may arrive wrapped in `result`
// members and as JSON inside a text, at any level.
bool is_unanswered_question_result(const json& tool_response);

#endif  // QUORVANE_CORE_ADAPTERS_IDE_H_
