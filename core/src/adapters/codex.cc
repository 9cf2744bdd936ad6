#include "adapters/codex.h"

#include "adapters/host.h"

bool handle_codex_hook(AdapterHost&, const json&) { return false; }
void report_codex_status(AdapterHost&) {}
void restore_recovered_codex_sessions(AdapterHost&) {}
void sync_codex_recovery(AdapterHost&, const std::string&) {}
