// The Mallowen hook adapter and its sandbox-approval log scanner.
#ifndef QUORVANE_CORE_ADAPTERS_MALLOWEN_H_
#define QUORVANE_CORE_ADAPTERS_MALLOWEN_H_

#include "json_util.h"

struct AdapterHost;

struct MallowenApprovalLogWatch {};

// True when the hook was used.
bool handle_mallowen_hook(AdapterHost& host, const json& payload);
// Throttles itself; runs only while Mallowen sessions are live.
void scan_approval_logs(AdapterHost& host);

#endif  // QUORVANE_CORE_ADAPTERS_MALLOWEN_H_
