#include "adapters/mallowen.h"

#include "adapters/host.h"

// Not built yet: every Mallowen hook is reported as not handled.
bool handle_mallowen_hook(AdapterHost&, const json&) { return false; }

void scan_approval_logs(AdapterHost&) {}
