// The Zephrin IDE hook adapter (the `zephrin-ide` source, in its own IDE or
// in VS Code).
#ifndef QUORVANE_CORE_ADAPTERS_IDE_H_
#define QUORVANE_CORE_ADAPTERS_IDE_H_

#include "json_util.h"

struct AdapterHost;

// True when the hook was used.
bool handle_ide_hook(AdapterHost& host, const json& payload);
// Sets the `zephrin-ide` source status from the hook counter.
void report_ide_status(AdapterHost& host);

#endif  // QUORVANE_CORE_ADAPTERS_IDE_H_
