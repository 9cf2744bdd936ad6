// The hook files of Codex (`hooks.json`), Mallowen and the Zephrin IDE
// (`settings.json`): where they are, the entry this system puts into them,
// how its own entries are recognised (current, edition-less and the old
// script form), and `apply_source_hooks`, which installs or removes them in
// every file of one source. The files belong to other applications: every
// file of a source is validated before any is written, only this system's
// entries change, a file is rewritten only when its content differs, and the
// first change of an existing file leaves one backup beside it.
// Callers: the integrations commands and the start-up/settings hook repair.
#ifndef QUORVANE_RUNTIME_HOOK_FILES_H_
#define QUORVANE_RUNTIME_HOOK_FILES_H_

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.h"
#include "platform.h"

struct AdapterHost;

// The hook events installed for a source, in the order they are written.
// Any text other than `codex` and `mallowen` gets the Zephrin list.
std::span<const std::string_view> source_hook_events(std::string_view source);

// True when the hook file's folder exists as a directory: the application
// is installed there (or the user pointed at it).
bool hook_folder_exists(const fs::path& hook_file);

// Possibly empty: Mallowen and Zephrin files are listed only where their
// application's folder exists.
std::vector<fs::path> hook_file_locations(const AdapterHost& host, std::string_view source);
std::vector<fs::path> mallowen_hook_files(const fs::path& home, std::string_view configured);
std::vector<fs::path> zephrin_hook_files(const fs::path& home, std::string_view configured);

// `international` for a file in a `.mallowen-ai` folder, else `domestic`.
std::string mallowen_hook_edition(const fs::path& hook_file);

// The shell command line a hook runs: both paths single-quoted, source and
// edition as they stand.
std::string hook_command_line(const fs::path& exe, const fs::path& home,
                              std::string_view source,
                              std::optional<std::string_view> edition);
// The command this system installs into `hook_file` for `source`.
std::string expected_hook_command(const fs::path& home, std::string_view source,
                                  const fs::path& hook_file);

// Whether `entry` (an entry or a whole group) runs this system's command for
// this home and hook file, in any of the forms it has ever installed.
bool is_own_hook_entry(const AdapterHost& host, std::string_view source,
                       const fs::path& hook_file, const json& entry);
// Removes this system's entries from one group of an event's array; false
// when the group should go as a whole.
bool strip_own_hook_entries(const AdapterHost& host, std::string_view source,
                            const fs::path& hook_file, json& group);

// The validated document; a missing file reads as {}. Failures carry the
// exact message the user sees.
[[nodiscard]] std::expected<json, std::string> read_hooks_file(const fs::path& path);

// Installs (`install`) or removes this system's hook entries in every hook
// file of `source`. Nothing is written unless every file read and validated.
[[nodiscard]] std::expected<void, std::string> apply_source_hooks(AdapterHost& host,
                                                                  std::string_view source,
                                                                  bool install);

#endif  // QUORVANE_RUNTIME_HOOK_FILES_H_
