// Where each built-in source keeps its data under the home directory: the
// user's configured path when there is one, else the built-in candidates.
// The hook installer, `settings_check`, the Codex read-state watch and the
// Codeg database reader pick their locations from this list. Pure: it never
// touches the file system.
#ifndef QUORVANE_CORE_SOURCE_ROOTS_H_
#define QUORVANE_CORE_SOURCE_ROOTS_H_

#include <string_view>
#include <vector>

#include "json_util.h"
#include "platform.h"

// Never empty. `settings` may be any JSON value; only
// `sources.<source>.path` is read.
std::vector<fs::path> resolve_source_roots(const fs::path& home, const json& settings,
                                           std::string_view source);

// A configured path as a location: `~/rest` is the rest under `home` (the
// home directory itself when the rest is empty); any other text is taken
// as the path it stands for.
fs::path expand_home_path(const fs::path& home, std::string_view configured);

// Codeg's database file in its macOS and Linux layouts, in the order tried.
std::vector<fs::path> join_codeg_db_candidates(const fs::path& home);

#endif  // QUORVANE_CORE_SOURCE_ROOTS_H_
