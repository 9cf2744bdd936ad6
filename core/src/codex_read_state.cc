#include "codex_read_state.h"

#include "adapters/host.h"

CodexReadStateWatch new_codex_read_state_watch() { return {}; }

// Not built yet: the watch never learns anything, so no session is marked
// viewed.
void read_codex_read_state(AdapterHost&, const fs::path&, int64_t) {}

std::map<std::string, json> snapshot_viewed_rounds(const SessionHub&) { return {}; }

std::vector<std::string> collect_viewed_changes(const SessionHub&,
                                                const std::map<std::string, json>&) {
  return {};
}
