// The two entry points the collector drives on the adapter host: handing
// one hook payload (a `hook` command line payload or a Codeg webhook post)
// to the adapter of its source, and the periodic poll that refreshes every
// source's status. Nothing here fails: a problem becomes a status text or
// a payload that is not handled.
#ifndef QUORVANE_CORE_ADAPTERS_ROUTING_H_
#define QUORVANE_CORE_ADAPTERS_ROUTING_H_

#include <cstdint>
#include <string_view>

#include "adapters/host.h"
#include "json_util.h"

// The built-in source a hook payload belongs to: the text of
// `agent_source`, else of `source`, else `codex`. Any text that is not
// exactly a built-in id (a case difference included) counts as `codex`,
// the source whose hook processes predate the tag.
std::string_view hook_source(const json& payload);

// True when an adapter used the payload. A source switched off in
// integrations.json is refused before any adapter runs. `now` stands in
// for the clock (`last_hook_at`, and the Codex adapter's time).
bool route_hook(AdapterHost& host, const json& payload);
bool route_hook(AdapterHost& host, const json& payload, uint64_t now);

// One round of periodic work over every source, in the fixed source order;
// marks the hub ready. `now` stamps the statuses and drives the Codex
// restore and read-state pass.
void poll_sources(AdapterHost& host);
void poll_sources(AdapterHost& host, uint64_t now);

#endif  // QUORVANE_CORE_ADAPTERS_ROUTING_H_
